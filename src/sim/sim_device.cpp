// The simulated device's node, window, register file and virtual clock. Register semantics live
// in load32/store32: the mapped window is a real zeroed buffer only so that the pointer the host
// holds is valid memory; it is freed on unmap so that a stale access shows up under ASan.
#include "sim/sim_device.h"

#include <fmt/format.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/log.h"
#include "support/text.h"

namespace kiv_sim {

namespace log = kiv_support::log;
using kiv_support::hex;

namespace {

constexpr std::string_view kTarget = "kiv_sim";
// One register word for every 4 bytes of the window.
constexpr uint32_t kWords = dev::kWindowBytes / 4;
// Descriptors are 100 plus the open count: the first open gives 101 and the next 102, so a
// descriptor from an earlier open never equals `fd_`.
constexpr int kFirstFd = 100;
// Written into the CCSR word by the constructor before the `initial` items, so reg= can replace
// it.
constexpr uint32_t kPowerOnCcsr = 0x00010C07;

}  // namespace

kiv_support::Err<kiv_support::IoError> SimDevice::refused(int code) {
  return kiv_support::err(kiv_support::IoError::from_errno(code));
}

// Registers start at zero. The virtual clock is `start_` plus `elapsed_`, so it begins one hour
// past the `steady_clock` epoch and moves only through `sleep_for` and forced poll intervals. The
// defaults below come first, so reg= items override them.
SimDevice::SimDevice(SimOptions options)
    : options_(std::move(options)),
      registers_(kWords, 0),
      start_(std::chrono::steady_clock::time_point() + std::chrono::hours(1)) {
  registers_[dev::kCcsr / 4] = kPowerOnCcsr;
  for (uint32_t i = 0; i < dev::kExchangeBlocks; ++i) {
    // Exchange blocks 0 to 7 read as primary, and the rest as secondary.
    registers_[exchange_block_offset(i) / 4] = i < 8 ? dev::kBlockPrimary : dev::kBlockSecondary;
  }
  for (const RegisterValue& item : options_.initial) registers_[item.offset / 4] = item.value;
}

SimDevice::~SimDevice() {
  // The record is written at most once. A failure here is only logged, because a destructor cannot
  // report it to a caller.
  if (record_written_) return;
  auto written = write_record();
  if (!written) {
    KIV_LOG_EVENT(log::Level::Warn, "kiv_sim", "simulated device could not write its record",
                  log::text("path", options_.record_path),
                  log::text("error", written.error().message()));
  }
}

std::unique_ptr<SimDevice> make_sim_device(SimOptions options) {
  return std::make_unique<SimDevice>(std::move(options));
}

uint32_t SimDevice::exchange_block_offset(uint32_t instance) {
  return dev::exchange_block(instance);
}

// This is the inverse of `exchange_block_offset`, found by a linear search; it returns nullopt for
// any offset that is not a block.
std::optional<uint32_t> SimDevice::exchange_block_of(uint32_t offset) {
  for (uint32_t i = 0; i < dev::kExchangeBlocks; ++i) {
    if (dev::exchange_block(i) == offset) return i;
  }
  return std::nullopt;
}

// Each violation is logged and kept in order in the record for the summary.
void SimDevice::violation(std::string text) {
  KIV_LOG_EVENT(log::Level::Warn, kTarget, "simulated device detected a protocol violation",
                log::text("violation", text));
  record_.violations.push_back(std::move(text));
}

// Every entry point starts here. A mark or acknowledge write counts as flushed only if the very
// next access reads that same register; anything else cancels the answer the device was due to
// give. For example, a store to `kHostMark` followed by `now()` is a violation. `run_due` then
// fires whatever has fallen due before the entry point acts.
void SimDevice::enter(std::optional<uint32_t> read_offset) {
  if (unflushed_mark_) {
    const uint32_t offset = *unflushed_mark_;
    unflushed_mark_.reset();
    if (read_offset != offset) {
      // The write never reached the device: a mark it handed over is not taken, and stays set.
      violation(fmt::format("HSP register {} written without a flush read of it", hex(offset)));
      if (offset == dev::kHostMark) {
        mark_due_.reset();
        // Once the application runs, a lost host mark also withdraws the startup request it
        // carried.
        if (record_.stage == Stage::Running) startup_requested_ = false;
      } else {
        acknowledge_due_.reset();
      }
    }
  }
  run_due();
}

kiv_driver::PlatformResult<int> SimDevice::open_node(const char* path) {
  enter();
  end_poll();
  // The injected errno is checked before EBUSY, so it applies to every open.
  if (options_.open_errno != 0) return refused(options_.open_errno);
  if (record_.node_open) return refused(EBUSY);
  ++record_.opens;
  record_.node_open = true;
  record_.path = path;
  fd_ = kFirstFd + static_cast<int>(record_.opens);
  return fd_;
}

void SimDevice::close_node(int fd) {
  enter();
  // A close of the wrong descriptor changes nothing and leaves the node open.
  if (!record_.node_open || fd != fd_) {
    violation(fmt::format("close of descriptor {}, which is not the open node", fd));
    return;
  }
  end_poll();
  check_abandoned("node closed");
  check_call_finished("node closed");
  if (record_.window_mapped) violation("node closed while its window is mapped");
  if (!record_.slots.empty()) {
    std::string slots;
    for (const auto& [index, slot] : record_.slots) {
      slots += fmt::format("{}{}", slots.empty() ? "" : ",", index);
    }
    violation(fmt::format("node closed with slots {} still attached", slots));
  }
  // `init_next_` indexes the next expected initialisation request. 0 means the sequence never
  // started and the table size means it finished, so only a partial sequence that was not refused
  // is reported.
  if (init_next_ > 0 && init_next_ < dev::kInitialisation.size() && !init_refused_) {
    violation(fmt::format("node closed with the initialisation incomplete: {} not issued",
                          ioctl_operation(dev::kInitialisation[init_next_])));
  }
  // Attached slots were reported above but stay in the record.
  record_.node_open = false;
  record_.kiv_attached = false;
  record_.kiv_id_set = false;
  fd_ = -1;
}

kiv_driver::PlatformResult<volatile uint32_t*> SimDevice::map_window(int fd, size_t length) {
  enter();
  int error = 0;
  // Errors are checked in order: bad descriptor, injected `map_errno`, wrong length, double map.
  // Only the last two are also violations.
  if (!record_.node_open || fd != fd_) {
    error = EBADF;
  } else if (options_.map_errno != 0) {
    error = options_.map_errno;
  } else if (length != dev::kWindowBytes) {
    violation(fmt::format("window mapping of {} bytes", length));
    error = EINVAL;
  } else if (record_.window_mapped) {
    violation("window mapped twice");
    error = EBUSY;
  }
  if (error != 0) return refused(error);
  // A fresh buffer for each mapping; register contents live in `registers_`, not in this buffer.
  window_ = std::make_unique<uint32_t[]>(kWords);
  record_.window_mapped = true;
  return window_.get();
}

void SimDevice::unmap_window(volatile uint32_t* base, size_t length) {
  enter();
  if (!record_.window_mapped || base != window_.get() || length != dev::kWindowBytes) {
    violation("unmap of a range that is not the mapped window");
    return;
  }
  window_.reset();
  record_.window_mapped = false;
}

uint32_t SimDevice::read_register(uint32_t offset) const {
  for (const RegisterValue& pin : options_.pinned) {
    if (pin.offset == offset) return pin.value;
  }
  // A pinned value wins even over the live autoloader busy bit, which is computed here rather than
  // stored.
  uint32_t value = registers_[offset / 4];
  if (offset == dev::kAutoloaderControl) {
    value = (value & ~dev::kAutoloaderBusy) | (autoloader_busy() ? dev::kAutoloaderBusy : 0);
  }
  return value;
}

uint32_t SimDevice::load32(volatile uint32_t* base, uint32_t offset) {
  // This is evaluated before `enter`, which clears `unflushed_mark_`.
  const bool flush = unflushed_mark_ == offset;
  enter(offset);
  if (!record_.window_mapped || base != window_.get()) {
    violation(fmt::format("read of {} outside the mapped window", hex(offset)));
    return 0xFFFFFFFF;
  }
  if (offset % 4 != 0 || offset >= dev::kWindowBytes) {
    violation(fmt::format("read of configuration offset {}", hex(offset)));
    return 0xFFFFFFFF;
  }
  // A read completes every posted write before it.
  posted_words_ = 0;
  ccsr_unflushed_ = false;
  poll_read(offset, flush);
  uint32_t value = read_register(offset);
  polled(offset, value, flush);
  // For the before-sentinel stall, the host's read still returns the cleared mark; the stored mark
  // becomes 1 with the upper half kept, so the next read sees it raised again.
  if (offset == dev::kHostMark && raise_after_clear_seen_ && (value & dev::kMarkMask) == 0) {
    raise_after_clear_seen_ = false;
    registers_[offset / 4] = (value & ~dev::kMarkMask) | 1;
  }
  return value;
}

void SimDevice::store32(volatile uint32_t* base, uint32_t offset, uint32_t value) {
  enter();
  if (!record_.window_mapped || base != window_.get()) {
    violation(fmt::format("write of {} outside the mapped window", hex(offset)));
    return;
  }
  if (offset % 4 != 0 || offset >= dev::kWindowBytes) {
    violation(fmt::format("write of configuration offset {}", hex(offset)));
    return;
  }
  end_poll();
  write_register(offset, value);
  // The next entry point checks that this write is followed by a flush read of the same register.
  if (offset == dev::kHostMark || offset == dev::kAcknowledge) unflushed_mark_ = offset;
}

void SimDevice::write_register(uint32_t offset, uint32_t value) {
  switch (offset) {
    // The autoloader, mark and acknowledge cases return early, so their handlers decide what the
    // register holds. The other cases fall through to the plain store, even a wrong
    // exchange-enable value.
    case dev::kCcsr:
      ccsr_unflushed_ = true;
      break;
    case dev::kAutoloaderControl:
      autoloader_control(value);
      return;
    case dev::kAutoloaderDescriptor:
      record_.descriptor_writes.push_back(value);
      if (autoloader_busy()) violation("autoloader descriptor written while busy");
      break;
    case dev::kAutoloaderData:
      autoloader_data(value);
      return;
    case dev::kHostMark:
      record_.marks.push_back({offset, value});
      host_mark(value);
      return;
    case dev::kAcknowledge:
      record_.marks.push_back({offset, value});
      acknowledge(value);
      return;
    case dev::kExchangeEnable:
      if (value == dev::kExchangeEnableValue) {
        ++record_.exchange_enable_writes;
        exchange_enabled_ = true;
      } else {
        violation(fmt::format("{} written with {}, expected {}", hex(offset), hex(value),
                              hex(dev::kExchangeEnableValue)));
      }
      break;
    default:
      if (transport_released_ && exchange_block_of(offset)) {
        violation(fmt::format("exchange block {} written after the transport was detached",
                              *exchange_block_of(offset)));
      }
      break;
  }
  registers_[offset / 4] = value;
}

std::chrono::steady_clock::time_point SimDevice::now() {
  enter();
  return start_ + elapsed_;
}

void SimDevice::sleep_for(std::chrono::microseconds duration) {
  enter();
  poll_sleep(duration);
  // The poll check runs first, seeing the sleep before the clock moves; a duration of zero or less
  // leaves the clock as it is.
  if (duration.count() > 0) elapsed_ += duration;
  run_due();
}

void SimDevice::poll_fault(std::string text) {
  // At most one violation is reported per poll, until `end_poll` resets it.
  if (std::exchange(poll_reported_, true)) return;
  violation(std::move(text));
}

void SimDevice::end_poll() {
  poll_.reset();
  poll_reported_ = false;
}

void SimDevice::poll_read(uint32_t offset, bool flush) {
  // This applies only to repeated reads of the polled register while its mark is still set.
  if (flush || !poll_ || poll_->offset != offset || (poll_->value & dev::kMarkMask) == 0) return;
  if (poll_->at == elapsed_) {
    poll_fault(fmt::format("{} polled again without a sleep between the reads", hex(offset)));
    // On hardware time passes between two reads; here only a sleep moves the clock, so the
    // device lets a poll interval pass, or a host that never sleeps would wait forever.
    elapsed_ += dev::kPollInterval;
    run_due();
  }
}

void SimDevice::polled(uint32_t offset, uint32_t value, bool flush) {
  // A flush read, or a read of any other register, ends the poll. Switching between the mark and
  // acknowledge registers starts a new one.
  if (flush || (offset != dev::kHostMark && offset != dev::kAcknowledge)) {
    end_poll();
    return;
  }
  if (poll_ && poll_->offset != offset) end_poll();
  poll_ = Poll{offset, value, elapsed_, false};
}

void SimDevice::poll_sleep(std::chrono::microseconds duration) {
  // Only the first sleep of each poll is checked.
  if (!poll_ || std::exchange(poll_->slept, true)) return;
  if ((poll_->value & dev::kMarkMask) == 0) {
    // Every wait is for a mark of 0: it was there, whatever the upper half held.
    poll_fault(fmt::format("{} polled on after it read {}, whose mark is clear", hex(poll_->offset),
                           hex(poll_->value)));
  } else if (duration != dev::kPollInterval) {
    poll_fault(fmt::format("{} polled with a sleep of {} us between reads, expected {}",
                           hex(poll_->offset), duration.count(), dev::kPollInterval.count()));
  }
}

uint32_t SimDevice::cleared_mark() {
  // The upper half counts the handshakes the device has answered: bits a host must not take
  // for part of the mark.
  ++answered_;
  // Example: the third answer gives 0x00030000. The count wraps after 65535 answers.
  return (answered_ & 0xFFFF) << 16;
}

// Example: slow=batch:2:5000 delays only batch 2 by 5000 us, and every other step takes
// `mark_delay`. Steps without a number ignore `batch`.
std::chrono::microseconds SimDevice::response_time(Stall::Step step, uint32_t number) const {
  if (!options_.slow || options_.slow->step.step != step) return options_.mark_delay;
  const bool numbered = step == Stall::Step::Batch || step == Stall::Step::Acknowledge;
  if (numbered && options_.slow->step.batch != number) return options_.mark_delay;
  return options_.slow->delay;
}

void SimDevice::signal_at(Stall::Step step, uint32_t number) const {
  // The signal fires only when both the step and its index match the signal= item.
  if (!options_.signal || options_.signal->step.step != step ||
      options_.signal->step.batch != number) {
    return;
  }
  // To the process, as a terminal's interrupt would be: a thread that blocks it leaves it
  // pending.
  ::kill(::getpid(), options_.signal->signal);
}

std::optional<std::string> SimDevice::owed_answer() const {
  // A pending host mark is reported ahead of an acknowledge.
  if (mark_due_) return fmt::format("host mark {}", pending_mark_);
  if (acknowledge_due_) return std::string("an acknowledge");
  return std::nullopt;
}

void SimDevice::check_abandoned(const std::string& release) {
  auto owed = owed_answer();
  if (!owed) return;
  violation(fmt::format("{} while the device still works on {}", release, *owed));
  // Both pending answers are dropped, so neither fires later.
  mark_due_.reset();
  acknowledge_due_.reset();
}

bool SimDevice::take_exchange_enable() {
  // A one-shot flag: it reports whether the enable was written since it was last taken, and clears
  // it.
  return std::exchange(exchange_enabled_, false);
}

void SimDevice::run_due() {
  // Each pending event fires at most once per call, in this order.
  if (autoloader_done_ && elapsed_ >= *autoloader_done_) finish_autoloader();
  if (mark_due_ && elapsed_ >= *mark_due_) consume_mark();
  if (acknowledge_due_ && elapsed_ >= *acknowledge_due_) finish_acknowledge();
}

}  // namespace kiv_sim
