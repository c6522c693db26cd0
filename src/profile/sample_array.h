// SampleArray: where the profile reader puts the samples of one message. The walker announces
// each tile's samples before the pooler appends them, so the two threads share the cost of
// backing fresh pages.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <utility>

#include "profile/profile.h"
#include "support/anonymous_memory.h"
#include "support/error.h"
#include "support/large_buffer.h"
#include "support/result.h"

namespace kiv_profile {

using kiv_support::LargeBuffer;

// The samples, appended in one reservation that never moves: room for as many samples as the
// traversal limit lets the message hold (each costs it at least a word), of which only the pages
// written are ever backed. Backing fresh memory is slow (support/anonymous_memory.h), so as the
// walker reaches a tile it faults in every other huge page of the room the tile's samples will
// take, and the pooler that appends them meets only the others: the two threads share that wait.
class SampleArray {
 public:
  // Room for `most` samples or, where the system cannot reserve that much address space, for
  // `likely`.
  kiv_support::Result<void, kiv_support::IoError> reserve(size_t most, size_t likely) {
    most = std::min(most, kMost);
    auto reserved = LargeBuffer::reserve(most * sizeof(StoredSample));
    if (!reserved.ok()) {
      most = std::min(likely, most);
      reserved = LargeBuffer::reserve(most * sizeof(StoredSample));
    }
    KIV_TRY(buffer_, std::move(reserved));
    capacity_ = most;
    return {};
  }

  // Pooler.
  kiv_support::Result<void, kiv_support::IoError> push_back(const StoredSample& sample) {
    if (size_ == capacity_) return err(kiv_support::IoError::from_errno(ENOMEM));
    ::new (buffer_.data() + size_ * sizeof(StoredSample)) StoredSample(sample);
    ++size_;
    return {};
  }
  size_t size() const { return size_; }
  const StoredSample* data() const {
    return std::launder(reinterpret_cast<const StoredSample*>(buffer_.data()));
  }
  LargeBuffer release() && { return std::move(buffer_); }

  // Walker: the next `count` samples are on their way.
  void coming(size_t count) {
    announced_ = std::min(capacity_, announced_ + count);
    const size_t end = announced_ * sizeof(StoredSample);
    for (; next_page_ * kiv_support::kHugePage < end; ++next_page_) {
      if (next_page_ % 2 == 0) continue;
      const size_t at = next_page_ * kiv_support::kHugePage;
      kiv_support::populate_range(buffer_.data() + at,
                                  std::min(kiv_support::kHugePage, buffer_.size() - at));
    }
  }

 private:
  static constexpr size_t kMost = kiv_support::kAddressSpace / sizeof(StoredSample);

  LargeBuffer buffer_;
  size_t capacity_ = 0;
  size_t size_ = 0;  // the pooler's
  // The walker's: samples announced, and the first huge page it has not yet looked at.
  size_t announced_ = 0;
  size_t next_page_ = 0;
};

}  // namespace kiv_profile
