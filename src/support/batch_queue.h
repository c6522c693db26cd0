// A hand-off of fixed-size batches from one producer thread to one consumer thread, through a
// small ring of batches reused for the whole run (no allocation after construction). The
// producer fills the batch it holds and passes it on; it waits only when every batch is full.
// A side that has to wait spins briefly first: the two threads usually have a processor each,
// and a hand-off that finds the other side asleep costs it a system call to wake it.
// Either side may stop the other: the consumer by cancel() (the producer's next hand-off
// returns false), the producer by passing a last batch.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace kiv_support {

namespace batch_queue_detail {

// Rounds of polling before a side sleeps, about a millisecond in all.
constexpr int kSpins = 20000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace batch_queue_detail

template <class T, size_t kBatches = 8>
class BatchQueue {
 public:
  explicit BatchQueue(size_t batch_size) {
    for (auto& batch : batches_) batch.resize(batch_size);
  }

  // Producer: the batch to fill now.
  std::span<T> producing() { return batches_[tail_]; }
  // Producer: hands over the first `count` items of the batch it filled and waits for a free
  // one; false when the consumer has cancelled.
  bool hand_over(size_t count) {
    {
      std::lock_guard lock(mutex_);
      sizes_[tail_] = count;
      tail_ = (tail_ + 1) % kBatches;
      ++ready_;
      ready_hint_.store(ready_, std::memory_order_release);
      changed_.notify_all();
    }
    for (int spin = 0; spin < batch_queue_detail::kSpins &&
                       ready_hint_.load(std::memory_order_acquire) == kBatches;
         ++spin)
      batch_queue_detail::cpu_relax();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_ < kBatches || cancelled_; });
    return !cancelled_;
  }

  // Consumer: waits for the next full batch.
  std::span<const T> consuming() {
    for (int spin = 0;
         spin < batch_queue_detail::kSpins && ready_hint_.load(std::memory_order_acquire) == 0;
         ++spin)
      batch_queue_detail::cpu_relax();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_ > 0; });
    return std::span<const T>(batches_[head_]).first(sizes_[head_]);
  }
  // Consumer: done with the batch from consuming().
  void consumed() {
    std::lock_guard lock(mutex_);
    head_ = (head_ + 1) % kBatches;
    --ready_;
    ready_hint_.store(ready_, std::memory_order_release);
    changed_.notify_all();
  }
  // Consumer: the producer's next hand-off fails instead of waiting.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

 private:
  std::array<std::vector<T>, kBatches> batches_;
  std::array<size_t, kBatches> sizes_{};
  size_t tail_ = 0;   // the producer's batch, touched only by the producer
  size_t head_ = 0;   // the consumer's batch
  size_t ready_ = 0;  // full batches from head_ on
  bool cancelled_ = false;
  std::atomic<size_t> ready_hint_{0};  // ready_ as last set, read while spinning
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace kiv_support
