// A second thread for work that can also be done in turn on the calling thread. start() gives
// nothing when the system has no thread to spare; the caller then does the work itself, so the
// result never depends on whether the thread was had. An exception thrown by the work is
// carried to the thread that joins it.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kiv_support {

class HelperThread {
 public:
  // `work` runs on the new thread; it must outlive the join.
  template <class Work>
  static std::optional<HelperThread> start(Work& work) {
    auto state = std::make_unique<State>();
    try {
      state->thread = std::thread([&work, failed = &state->failed] {
        try {
          work();
        } catch (...) {
          *failed = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    return HelperThread(std::move(state));
  }

  HelperThread(HelperThread&&) noexcept = default;
  HelperThread& operator=(HelperThread&&) = delete;
  HelperThread(const HelperThread&) = delete;
  ~HelperThread() {
    if (state_ && state_->thread.joinable()) state_->thread.join();
  }

  // Waits for the work; rethrows what it threw.
  void join() {
    state_->thread.join();
    if (state_->failed) std::rethrow_exception(std::exchange(state_->failed, nullptr));
  }

 private:
  // Kept in one place while the thread runs: the thread writes `failed`.
  struct State {
    std::thread thread;
    std::exception_ptr failed;
  };
  explicit HelperThread(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

// Runs first() on this thread and second() beside it on a helper thread when `beside`, else
// both in turn here (also when no thread can be had).
template <class First, class Second>
void run_beside(bool beside, First& first, Second& second) {
  std::optional<HelperThread> helper =
      beside ? HelperThread::start(second) : std::optional<HelperThread>();
  first();
  if (!helper) {
    second();
    return;
  }
  helper->join();
}

}  // namespace kiv_support
