// One Cap'n Proto message of a regular file, mapped in place: the segment table is read first,
// then exactly the bytes it declares are mapped, never the bytes after them. The file's pages are
// normally in the page cache already, so mapping them is far cheaper on these machines than
// reading them into fresh memory.
//
// A mapped file can shrink while it is read (a profiler rewriting its output); touching a page
// past the new end raises SIGBUS. While a MessageGuard lives, such a fault inside the mapping is
// absorbed instead: the vanished pages are replaced by zero pages and the guard reports the
// message as cut short, which the reader turns into a framing error. A fault anywhere else is
// left to the handler that was installed before.
#pragma once

#include <capnp/common.h>
#include <kj/common.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "message/message_error.h"
#include "support/result.h"

namespace kiv_message {

class MappedMessage {
 public:
  // The message at `fd`'s position, when `fd` is a regular file positioned on a word boundary;
  // nullopt (nothing read) otherwise. A message longer than the rest of the file is a Capnp
  // error, as is any framing error of the segment table.
  static kiv_support::Result<std::optional<MappedMessage>, MessageError> map(int fd);

  MappedMessage(MappedMessage&& other) noexcept;
  MappedMessage& operator=(MappedMessage&&) = delete;
  MappedMessage(const MappedMessage&) = delete;
  ~MappedMessage();

  const std::vector<kj::ArrayPtr<const capnp::word>>& segments() const { return segments_; }
  uint64_t words() const { return words_; }
  // Leaves the file position just after the message, as reading it would.
  void consume() const;
  // Drops the pages that lie wholly in [from, to) from memory, when that range is inside the
  // message. The file still backs them: reading them again faults them back in.
  void release(const void* from, const void* to) const;

 private:
  friend class MessageGuard;
  MappedMessage() = default;

  uint8_t* base_ = nullptr;  // the mapping, from the page holding the message's first byte
  size_t length_ = 0;
  int fd_ = -1;
  uint64_t end_ = 0;  // file offset just after the message
  uint64_t words_ = 0;
  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
};

// Absorbs SIGBUS from pages of `message` that the constructing thread touches while the guard
// lives. Each thread that reads the message holds its own guard; on one thread the innermost
// guard is the one in force.
class MessageGuard {
 public:
  explicit MessageGuard(const MappedMessage& message);
  ~MessageGuard();
  MessageGuard(const MessageGuard&) = delete;
  MessageGuard& operator=(const MessageGuard&) = delete;

  // Whether part of the message vanished from the file while it was read. Called on the
  // guard's thread.
  bool cut_short() const;

 private:
  // The thread's guard before this one.
  struct Outer {
    uintptr_t begin, end;
    bool active, cut_short;
  };
  const MappedMessage& message_;
  Outer outer_{};
};

}  // namespace kiv_message
