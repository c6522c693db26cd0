#include "support/batch_queue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace {

using kiv_support::BatchQueue;

// Numbers 0..n-1 in batches of `batch` (the last one short), handed to a consumer on this thread.
TEST(BatchQueue, DeliversEveryItemInOrderAcrossManyHandOffs) {
  for (const size_t batch : {size_t{1}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE(batch);
    constexpr size_t kItems = 20'000;
    BatchQueue<size_t, 4> queue(batch);
    std::thread producer([&] {
      size_t next = 0;
      while (next < kItems) {
        const std::span<size_t> fill = queue.producing();
        size_t used = 0;
        while (used < fill.size() && next < kItems) fill[used++] = next++;
        if (!queue.hand_over(used)) return;
      }
      queue.hand_over(0);  // an empty batch marks the end
    });
    std::vector<size_t> got;
    for (;;) {
      const std::span<const size_t> items = queue.consuming();
      const bool last = items.empty();
      got.insert(got.end(), items.begin(), items.end());
      queue.consumed();
      if (last) break;
    }
    producer.join();
    ASSERT_EQ(got.size(), kItems);
    for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  }
}

// A producer blocked on a full ring is released, and told to stop, when the consumer cancels.
TEST(BatchQueue, CancelReleasesAProducerWaitingOnAFullRing) {
  BatchQueue<int, 2> queue(1);
  size_t handed = 0;
  std::thread producer([&] {
    for (;;) {
      queue.producing()[0] = 1;
      if (!queue.hand_over(1)) return;
      ++handed;
    }
  });
  // The first batch is taken; the producer then fills both batches and waits on a full ring.
  EXPECT_EQ(queue.consuming().size(), 1u);
  queue.cancel();
  producer.join();
  EXPECT_LE(handed, 2u);
}

}  // namespace
