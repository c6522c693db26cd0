#include "message/mapped_message.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include "message/message_input.h"
#include "support/anonymous_memory.h"

namespace kiv_message {

using kiv_support::err;

namespace {

// Set by tests only, through mapped_message_testing.h.
void (*after_map_hook)(int fd) = nullptr;

// What the SIGBUS handler needs, per thread: a fault is taken by the thread that touched the
// page, and every thread that reads a mapped message (the profile reader's walker and pooler)
// holds a guard of its own. Thread-local storage of the program's own static code, initialised
// without running anything, is read in place: safe in a signal handler.
struct GuardState {
  // Atomic only so that the handler's writes are seen by the code it interrupted.
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<uintptr_t> page{4096};
  std::atomic<bool> active{false};
  std::atomic<bool> cut_short{false};
};
constinit thread_local GuardState guard_state __attribute__((tls_model("initial-exec")));

// The handler is installed once, by the first guard, and stays: installing and restoring it per
// guard would race between threads. `previous` is written before the handler is installed and
// only read after.
struct sigaction previous_action {};
std::once_flag handler_installed;

void on_sigbus(int signal, siginfo_t* info, void* context) {
  GuardState& s = guard_state;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t end = s.end.load(std::memory_order_relaxed);
  if (s.active.load(std::memory_order_relaxed) &&
      address >= s.begin.load(std::memory_order_relaxed) && address < end) {
    // The file no longer backs this page: read the rest of the mapping as zeros from now on.
    const uintptr_t page = address & ~(s.page.load(std::memory_order_relaxed) - 1);
    void* p = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) {
      s.cut_short.store(true, std::memory_order_relaxed);
      return;
    }
  }
  // Not ours: hand the signal to whoever handled it before.
  const struct sigaction& previous = previous_action;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) return previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    return previous.sa_handler(signal);
  }
  // Otherwise take the default action: a fault happens again and ends the process, a signal
  // sent by another process is sent again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &fallback, nullptr);
  if (info->si_code <= 0) raise(SIGBUS);
}

void install_handler() {
  std::call_once(handler_installed, [] {
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, nullptr, &previous_action);
    sigaction(SIGBUS, &action, nullptr);
  });
}

}  // namespace

void set_after_map_hook(void (*hook)(int fd)) {
  after_map_hook = hook;
}

kiv_support::Result<std::optional<MappedMessage>, MessageError> MappedMessage::map(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<MappedMessage>();
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0 || position % sizeof(capnp::word) != 0) return std::optional<MappedMessage>();

  KIV_TRY(const SegmentTable table, read_segment_table(fd));
  const uint64_t total = table.message_bytes();
  const std::optional<uint64_t> left = bytes_left(fd);  // after the table
  const uint64_t available = left.value_or(0) + table.table_bytes;
  if (total > available)
    return err(CapnpError(fmt::format(
        "premature end of input: the message needs {} bytes, {} remain", total, available)));

  const auto page = uint64_t{kiv_support::page_size()};
  const uint64_t map_offset = static_cast<uint64_t>(position) / page * page;
  const uint64_t lead = static_cast<uint64_t>(position) - map_offset;
  MappedMessage message;
  message.length_ = static_cast<size_t>(lead + total);
  void* p = mmap(nullptr, message.length_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                 static_cast<off_t>(map_offset));
  if (p == MAP_FAILED) return err(CapnpError(kiv_support::IoError::last_os_error().message()));
  message.base_ = static_cast<uint8_t*>(p);
  message.fd_ = fd;
  message.end_ = static_cast<uint64_t>(position) + total;
  message.words_ = table.words;
  const auto* word_at =
      reinterpret_cast<const capnp::word*>(message.base_ + lead + table.table_bytes);
  message.segments_.reserve(table.sizes.size());
  for (uint64_t size : table.sizes) {
    message.segments_.emplace_back(word_at, size);
    word_at += size;
  }
  if (after_map_hook != nullptr) after_map_hook(fd);
  return std::optional<MappedMessage>(std::move(message));
}

MappedMessage::MappedMessage(MappedMessage&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      fd_(other.fd_),
      end_(other.end_),
      words_(other.words_),
      segments_(std::move(other.segments_)) {}

MappedMessage::~MappedMessage() {
  if (base_ != nullptr) munmap(base_, length_);
}

void MappedMessage::consume() const {
  lseek(fd_, static_cast<off_t>(end_), SEEK_SET);
}

void MappedMessage::release(const void* from, const void* to) const {
  const auto begin = reinterpret_cast<uintptr_t>(base_);
  const uintptr_t end = begin + length_;
  const auto low = reinterpret_cast<uintptr_t>(from);
  const auto high = reinterpret_cast<uintptr_t>(to);
  if (low < begin || high > end || low >= high) return;
  const uintptr_t page = kiv_support::page_size();
  const uintptr_t first = (low + page - 1) / page * page;
  const uintptr_t last = high / page * page;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

MessageGuard::MessageGuard(const MappedMessage& message) : message_(message) {
  install_handler();
  GuardState& s = guard_state;
  outer_ = {s.begin.load(), s.end.load(), s.active.load(), s.cut_short.load()};
  s.active = false;
  s.begin = reinterpret_cast<uintptr_t>(message.base_);
  s.end = reinterpret_cast<uintptr_t>(message.base_) + message.length_;
  s.page = kiv_support::page_size();
  s.cut_short = false;
  s.active = true;
}

MessageGuard::~MessageGuard() {
  GuardState& s = guard_state;
  s.active = false;
  s.begin = outer_.begin;
  s.end = outer_.end;
  s.cut_short = outer_.cut_short;
  s.active = outer_.active;
}

bool MessageGuard::cut_short() const {
  if (guard_state.cut_short) return true;
  // A cut inside the message's last page raises no signal: that page reads as zeros past the
  // new end of the file.
  struct stat st;
  return fstat(message_.fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < message_.end_;
}

}  // namespace kiv_message
