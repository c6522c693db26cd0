// Storage for the query engine's run lists: every list of one query is carved, in order, out of
// one mapping on huge pages sized before the walk. Millions of runs spread over a few hundred
// lists would otherwise each come from their own heap block on fresh 4 KiB pages, which costs
// more than the walk that fills them (support/anonymous_memory.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "support/anonymous_memory.h"

namespace kiv_profile {

// One sample's interval [start, start + duration) in eight bytes: offsets are below 2^32.
struct Run {
  uint32_t start;
  uint32_t duration;
};

class RunArena {
 public:
  // Room for `runs` runs in one mapping; a larger demand is served from the heap.
  explicit RunArena(size_t runs);
  RunArena(const RunArena&) = delete;
  RunArena& operator=(const RunArena&) = delete;

  // `count` runs of storage that stay until the arena goes.
  Run* take(size_t count);

 private:
  kiv_support::AnonymousMapping block_;
  size_t size_ = 0;
  size_t used_ = 0;
  std::deque<std::vector<Run>> spilled_;
};

// A list of runs, filled in place in room taken once from an arena.
class RunList {
 public:
  // Room for `count` runs from `arena`, for a list not yet reserved.
  void reserve(RunArena& arena, size_t count) { data_ = arena.take(count); }
  // The reserved room after the runs held, and how many runs were written there.
  Run* room() const { return data_ + size_; }
  void filled(size_t count) { size_ += count; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<Run> runs() const { return {data_, size_}; }

 private:
  Run* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kiv_profile
