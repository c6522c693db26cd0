#include "support/signal_policy.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "support/output_file.h"

namespace kiv_support {

namespace {

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP (which nothing
// can catch) and SIGPIPE and SIGXFSZ (ignored: write errors instead). Faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGTRAP, SIGABRT) are among them: a crash is no reason to leave a temporary.
// SIGBUS has a second handler, installed later over this one: mapped_message.cpp's guard, which
// turns a fault inside a mapped message cut short into zeros for the thread that read it (a
// recovery, not a policy) and hands every other SIGBUS on to this handler.
std::vector<int> termination_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                              SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};
  // The real-time signals end the process by default too; glibc keeps the first few for itself
  // and SIGRTMIN starts past them.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

// The interruptions a device command honours at its consistent points.
constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: removes the temporaries, restores the default action and raises the signal
// again. It is blocked while the handler runs, so it arrives when the handler returns and ends
// the process as it would have, core and all.
void clean_up_and_end(int signal) {
  remove_registered_temporaries();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

}  // namespace

void install_termination_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<int> signals = termination_signals();
    struct sigaction action {};
    action.sa_handler = clean_up_and_end;
    sigemptyset(&action.sa_mask);
    // One cleanup at a time: a second signal waits until the first has ended the process.
    for (int signal : signals) sigaddset(&action.sa_mask, signal);
    for (int signal : signals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL)
        ::sigaction(signal, &action, nullptr);
    }
  });
}

void install_signal_policy() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A closed pipe must surface as a write error, not end the process silently; a write past
    // the file size limit likewise fails with EFBIG, is reported, and its temporary removed.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
  });
  install_termination_cleanup();
}

Result<void, IoError> block_signals_for_device() {
  sigset_t all;
  sigfillset(&all);
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); rc != 0)
    return err(IoError::from_errno(rc));
  return {};
}

std::optional<int> take_pending_interruption() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return std::nullopt;
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int signal : kInterruptions) {
    if (sigismember(&pending, signal) == 1) sigaddset(&wanted, signal);
  }
  if (sigisemptyset(&wanted)) return std::nullopt;
  // Only a blocked signal stays pending, so taking it cannot wait; the zero timeout makes sure.
  const struct timespec now {};
  const int taken = ::sigtimedwait(&wanted, nullptr, &now);
  if (taken > 0) return taken;
  return std::nullopt;
}

std::string Interrupted::message() const {
  const char* name = ::sigabbrev_np(signal_);
  if (name == nullptr) return fmt::format("interrupted by signal {}", signal_);
  return fmt::format("interrupted by SIG{}", name);
}

const Interrupted* find_interruption(const ErrorBase& error) {
  for (const ErrorBase* e = &error; e != nullptr; e = e->source()) {
    if (const auto* interrupted = dynamic_cast<const Interrupted*>(e)) return interrupted;
  }
  return nullptr;
}

}  // namespace kiv_support
