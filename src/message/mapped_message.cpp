#include "message/mapped_message.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "message/message_input.h"

namespace kiv_message {

using kiv_support::err;

namespace {

// Set by tests only, through mapped_message_testing.h.
void (*after_map_hook)(int fd) = nullptr;

// What the SIGBUS handler needs, set only while a guard lives.
struct GuardState {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  uintptr_t page = 4096;
  volatile sig_atomic_t active = 0;
  volatile sig_atomic_t cut_short = 0;
  struct sigaction previous {};
};
GuardState guard_state;

void on_sigbus(int signal, siginfo_t* info, void* context) {
  GuardState& s = guard_state;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (s.active && address >= s.begin && address < s.end) {
    // The file no longer backs this page: read the rest of the mapping as zeros from now on.
    const uintptr_t page = address & ~(s.page - 1);
    void* p = mmap(reinterpret_cast<void*>(page), s.end - page, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) {
      s.cut_short = 1;
      return;
    }
  }
  // Not ours: hand the signal to whoever handled it before.
  if (s.previous.sa_flags & SA_SIGINFO) {
    if (s.previous.sa_sigaction != nullptr) return s.previous.sa_sigaction(signal, info, context);
  } else if (s.previous.sa_handler != SIG_DFL && s.previous.sa_handler != SIG_IGN) {
    return s.previous.sa_handler(signal);
  }
  // Otherwise take the default action: the access faults again and ends the process.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &fallback, nullptr);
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

  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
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
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (low + page - 1) / page * page;
  const uintptr_t last = high / page * page;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

MessageGuard::MessageGuard(const MappedMessage& message) : message_(message) {
  GuardState& s = guard_state;
  s.begin = reinterpret_cast<uintptr_t>(message.base_);
  s.end = s.begin + message.length_;
  s.page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  s.cut_short = 0;
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &s.previous);
  s.active = 1;
}

MessageGuard::~MessageGuard() {
  GuardState& s = guard_state;
  s.active = 0;
  sigaction(SIGBUS, &s.previous, nullptr);
}

bool MessageGuard::cut_short() const {
  if (guard_state.cut_short != 0) return true;
  // A cut inside the message's last page raises no signal: that page reads as zeros past the
  // new end of the file.
  struct stat st;
  return fstat(message_.fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < message_.end_;
}

}  // namespace kiv_message
