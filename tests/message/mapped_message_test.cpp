// MessageGuard with more than one reading thread: each thread's faults are absorbed by its own
// guard and reported to it alone.
#include "message/mapped_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "support/owned_fd.h"
#include "tests/testkit/memory_file.h"

namespace {

using kiv_message::MappedMessage;
using kiv_message::MessageGuard;

// A framed single-segment message of `words` words, word i holding i + 1.
std::vector<uint8_t> message_of(uint32_t words) {
  std::vector<uint8_t> bytes(8 + size_t{words} * 8);
  const uint32_t table[2] = {0, words};
  std::memcpy(bytes.data(), table, sizeof table);
  for (uint64_t i = 0; i < words; ++i) {
    const uint64_t value = i + 1;
    std::memcpy(bytes.data() + 8 + i * 8, &value, 8);
  }
  return bytes;
}

uint64_t last_word(const MappedMessage& message) {
  const kj::ArrayPtr<const capnp::word> segment = message.segments().front();
  return *reinterpret_cast<const volatile uint64_t*>(segment.end() - 1);
}

TEST(MessageGuard, EachThreadAbsorbsTheCutsOfItsOwnPages) {
  // Previously the guard's state was one for the process: the second thread's guard took over
  // the first one's range and handed the first thread's fault back to the handler itself, which
  // recursed until the stack ran out; and a cut one thread saw was reported to the other.
  constexpr uint32_t kWords = 4 * 4096 / 8;
  const std::vector<uint8_t> bytes = message_of(kWords);
  const kiv_support::OwnedFd cut_fd(kiv_testkit::memory_file(bytes));
  const kiv_support::OwnedFd whole_fd(kiv_testkit::memory_file(bytes));
  auto cut = MappedMessage::map(cut_fd.get());
  auto whole = MappedMessage::map(whole_fd.get());
  ASSERT_TRUE(cut.ok() && cut.value().has_value());
  ASSERT_TRUE(whole.ok() && whole.value().has_value());

  std::barrier step(2);
  uint64_t cut_read = 1, whole_read = 0;
  bool cut_reported = false, whole_reported = true;
  std::thread cutting([&] {
    const MessageGuard guard(**cut);
    step.arrive_and_wait();  // this guard first, then the other thread's
    step.arrive_and_wait();
    if (::ftruncate(cut_fd.get(), 0) == 0) cut_read = last_word(**cut);
    cut_reported = guard.cut_short();
    step.arrive_and_wait();
  });
  std::thread reading([&] {
    step.arrive_and_wait();
    const MessageGuard guard(**whole);
    step.arrive_and_wait();
    whole_read = last_word(**whole);
    step.arrive_and_wait();  // after the other thread's fault
    whole_reported = guard.cut_short();
  });
  cutting.join();
  reading.join();
  EXPECT_EQ(cut_read, 0u);  // the vanished page reads as zeros
  EXPECT_TRUE(cut_reported);
  EXPECT_EQ(whole_read, uint64_t{kWords});
  EXPECT_FALSE(whole_reported);
}

}  // namespace
