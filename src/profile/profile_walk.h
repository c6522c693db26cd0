// The walk of a profile message and its hand-off to the pool: one thread follows the message's
// pointers while the calling thread checks and pools what it finds (profile_walk.cpp says how).
// What comes before (the framing) and after (the report's views) is profile_read.cpp's.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "message/mapped_message.h"
#include "message/message_error.h"
#include "profile/profile.h"
#include "profile/profile_pool.h"
#include "profile/sample_array.h"
#include "profile/schema/profile.capnp.h"
#include "support/result.h"

namespace kiv_profile {

using kiv_message::MappedMessage;
using kiv_message::MessageError;

// What one walk leaves: the tiles in file order, their samples, and the pool of their texts.
struct Converted {
  uint64_t clock_hz = 0;
  std::vector<std::pair<uint32_t, size_t>> tiles;  // physical tile, sample count
  SampleArray samples;
  std::shared_ptr<ProfilePool> pool = std::make_shared<ProfilePool>();
  const MappedMessage* mapped = nullptr;  // when the message is mapped from a file
  bool walker_cut_short = false;          // the walker's thread saw the file cut short
};

// Walks `root`'s tiles, samples and steps in file order into `out`: on a second thread while
// this one pools, or in turns on this thread (options.in_turns, or when no thread can be had).
// True once the walk is complete.
kiv_support::Result<bool, MessageError> walk_and_pool(profile_wire::Profile::Reader root,
                                                      Converted& out, ReadOptions options);

}  // namespace kiv_profile
