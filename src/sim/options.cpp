// Parsing of simulated-device OPTIONS. Numbers are decimal or 0x-hexadecimal; errno values are
// numbers or the usual names (ENOENT); ioctl requests are operation names or request numbers.
#include "sim/options.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "sim/device_definition.h"
#include "support/error.h"
#include "support/owned_fd.h"

namespace kiv_sim {

using kiv_support::err;

namespace {

// The prefix that `sim_options` strips; a device path without it is not a simulated device, and
// "sim:" alone leaves an empty OPTIONS text that parses to the defaults.
constexpr std::string_view kPrefix = "sim:";

// Operation names that fail_ioctl accepts in place of a request number, matched exactly by
// `parse_request`; `ioctl_operation` searches the same table the other way and returns the first
// name whose request matches.
constexpr std::array<std::pair<std::string_view, unsigned long>, 11> kOperations{{
    {"attach-kiv", dev::kAttachKiv},
    {"set-kiv-id", dev::kSetKivId},
    {"attach-buffer", dev::kAttachBuffer},
    {"detach-buffer", dev::kDetachBuffer},
    {"detach-all", dev::kDetachAll},
    {"mailbox", dev::kMailbox},
    {"stop-monitoring", dev::kStopMonitoring},
    {"start-monitoring", dev::kStartMonitoring},
    {"accumulate-errors", dev::kAccumulateErrors},
    {"notify-reset", dev::kNotifyReset},
    {"set-secondary-id", dev::kSetSecondaryKivId},
}};

// Errno names that `parse_errno` tries before reading a number; they are matched case-sensitively,
// so "enoent" is only accepted if it parses as a number, which it does not.
constexpr std::array<std::pair<std::string_view, int>, 18> kErrnoNames{{
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},
    {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},
    {"ENOSYS", ENOSYS},
    {"ETIMEDOUT", ETIMEDOUT},
    {"EOPNOTSUPP", EOPNOTSUPP},
}};

using Parsed = kiv_support::Result<SimOptions, std::string>;

// A "0x" or "0X" prefix switches to base 16 only when a digit could follow it, so "0x" alone stays
// base 10 and fails at the 'x'. `from_chars` on an unsigned type rejects signs, and it must
// consume the whole text, so spaces or trailing characters fail. An overflow also fails, as does
// anything above `max`. Example: "0x1F" gives 31 with max 31, and nullopt with max 30.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The empty check catches an empty input; after a prefix is removed at least one character
  // always remains.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

// A name is tried before a number. Numeric codes run from 1 to 4095; 0 is refused because an
// `open_errno` or `map_errno` of 0 means no fault.
std::optional<int> parse_errno(std::string_view text) {
  for (const auto& [name, code] : kErrnoNames) {
    if (name == text) return code;
  }
  auto number = parse_number(text, 4095);
  if (!number || *number == 0) return std::nullopt;
  return static_cast<int>(*number);
}

// Any number up to `UINT32_MAX` is accepted as a request, even one missing from `kOperations`.
std::optional<unsigned long> parse_request(std::string_view text) {
  for (const auto& [name, request] : kOperations) {
    if (name == text) return request;
  }
  auto number = parse_number(text, UINT32_MAX);
  if (!number) return std::nullopt;
  return static_cast<unsigned long>(*number);
}

// "X" or "X:Y": the part before the first colon and the rest (empty when there is no colon).
std::pair<std::string_view, std::string_view> split_colon(std::string_view text) {
  // Splits at the first colon, so "1:2:3" gives "1" and "2:3". "X:" yields an empty rest, which
  // callers cannot tell apart from "X", so "mailbox:" takes the default errno.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {text, {}};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// The offset must be 4-aligned and leave a whole word inside the window; the largest accepted
// value is `kWindowBytes - 4`.
std::optional<uint32_t> parse_offset(std::string_view text) {
  auto offset = parse_number(text, dev::kWindowBytes - 4);
  if (!offset || *offset % 4 != 0) return std::nullopt;
  return static_cast<uint32_t>(*offset);
}

// Both halves are parsed before either is checked. A missing colon leaves the value empty, and
// "4:5:6" leaves "5:6", so both fail.
std::optional<RegisterValue> parse_register_value(std::string_view text) {
  auto [offset_text, value_text] = split_colon(text);
  auto offset = parse_offset(offset_text);
  auto value = parse_number(value_text, UINT32_MAX);
  if (!offset || !value) return std::nullopt;
  return RegisterValue{*offset, static_cast<uint32_t>(*value)};
}

// Fixed names are tried first, then STEP:REST split at the first colon. For batch and ack the
// count is all of REST, so "batch:3:7" fails. A command stall leaves `call` empty and sets
// `command`, and `resolve_package` uses that to choose how to match.
std::optional<Stall> parse_stall(std::string_view text) {
  Stall stall;
  if (text == "before-sentinel") {
    stall.step = Stall::Step::BeforeSentinel;
  } else if (text == "sentinel") {
    stall.step = Stall::Step::Sentinel;
  } else if (text == "final") {
    stall.step = Stall::Step::Final;
  } else if (text == "startup") {
    stall.step = Stall::Step::Startup;
  } else {
    auto [step, rest] = split_colon(text);
    if (step == "batch" || step == "ack") {
      auto number = parse_number(rest, UINT32_MAX);
      if (!number) return std::nullopt;
      stall.step = step == "batch" ? Stall::Step::Batch : Stall::Step::Acknowledge;
      stall.batch = static_cast<uint32_t>(*number);
    } else if (step == "call" || step == "command") {
      // The phase follows the last colon, so a call name may hold colons.
      const size_t colon = rest.rfind(':');
      // Example: "call:read:x:2" gives REST "read:x:2", name "read:x" and phase 2. A colon at 0,
      // as in "call::2", would give an empty name or command, so it is refused.
      if (colon == std::string_view::npos || colon == 0) return std::nullopt;
      auto phase = parse_number(rest.substr(colon + 1), UINT32_MAX);
      if (!phase) return std::nullopt;
      stall.step = Stall::Step::Call;
      stall.phase = static_cast<uint32_t>(*phase);
      if (step == "call") {
        stall.call = std::string(rest.substr(0, colon));
      } else {
        auto command = parse_number(rest.substr(0, colon), UINT32_MAX);
        if (!command) return std::nullopt;
        stall.command = static_cast<uint32_t>(*command);
      }
    } else {
      return std::nullopt;
    }
  }
  return stall;
}

// STEP:US, with STEP a handshake as a stall names it (not before-sentinel, not a call's phase).
std::optional<SlowStep> parse_slow(std::string_view text) {
  // The delay follows the last colon: "batch:3:500" gives the stall "batch:3" with 500 us. A Call
  // stall parsed from "call:x:1:500" is refused afterwards, as is before-sentinel.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto step = parse_stall(text.substr(0, colon));
  auto micros = parse_number(text.substr(colon + 1), 3600ull * 1000 * 1000);
  if (!step || !micros || step->step == Stall::Step::BeforeSentinel ||
      step->step == Stall::Step::Call) {
    return std::nullopt;
  }
  return SlowStep{*step, std::chrono::microseconds(*micros)};
}

// A signal number (1 to SIGRTMAX) or name, with or without its SIG.
std::optional<int> parse_signal(std::string_view text) {
  // Numbers from 1 to `SIGRTMAX` win first, and 0 is refused. Otherwise one leading "SIG" is
  // dropped and the rest is compared with `sigabbrev_np` abbreviations of the signals below
  // `SIGRTMIN`, so "INT" and "SIGINT" both give `SIGINT`, while real-time signals are accepted
  // only by number.
  if (auto number = parse_number(text, static_cast<uint64_t>(SIGRTMAX)); number && *number > 0)
    return static_cast<int>(*number);
  if (text.starts_with("SIG")) text.remove_prefix(3);
  for (int signal = 1; signal < SIGRTMIN; ++signal) {
    const char* name = ::sigabbrev_np(signal);
    if (name != nullptr && text == name) return signal;
  }
  return std::nullopt;
}

// STEP:SIGNAL, with STEP batch:K or ack:K as a stall names it.
std::optional<SignalStep> parse_signal_step(std::string_view text) {
  // Example: "ack:2:TERM" splits at the last colon into the stall "ack:2" and the signal
  // `SIGTERM`; any step other than Batch or Acknowledge is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto step = parse_stall(text.substr(0, colon));
  auto signal = parse_signal(text.substr(colon + 1));
  if (!step || !signal ||
      (step->step != Stall::Step::Batch && step->step != Stall::Step::Acknowledge)) {
    return std::nullopt;
  }
  return SignalStep{*step, *signal};
}

// The package at `path`, or the reason it cannot be had.
kiv_support::Result<kiv_package::Application, std::string> read_package(const std::string& path) {
  // The descriptor is opened read-only and close-on-exec, then moved into `Application::read`. An
  // open failure is reported with the OS error message.
  kiv_support::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(kiv_support::IoError::last_os_error().message());
  auto application = kiv_package::Application::read(std::move(fd));
  if (!application) return err(application.error().message());
  return std::move(application).value();
}

// One key=value item applied to `options`; the error describes what the value should be, or is
// empty for an unknown key.
std::optional<std::string> apply(SimOptions& options, std::string_view key,
                                 std::string_view value) {
  // On a bad value each branch returns a description of the expected form before touching
  // `options`. An empty string means an unknown key, and nullopt means the item was applied.
  if (key == "open_errno" || key == "map_errno") {
    auto code = parse_errno(value);
    if (!code) return "an errno name or number";
    (key == "open_errno" ? options.open_errno : options.map_errno) = *code;
  } else if (key == "fail_ioctl") {
    // The form is REQUEST or REQUEST:ERRNO, with EIO as the default: "mailbox:EBUSY" appends
    // `{kMailbox, EBUSY}`. Repeated items accumulate, so several requests can fail at once.
    auto [request_text, errno_text] = split_colon(value);
    auto request = parse_request(request_text);
    auto code = errno_text.empty() ? std::optional<int>(EIO) : parse_errno(errno_text);
    if (!request || !code) return "an ioctl operation name or request number, then :ERRNO";
    options.failing_ioctls.push_back({*request, *code});
  } else if (key == "refuse_attach") {
    // The form is N or N:ERRNO, with ENOMEM as the default. N starts at 1 because 0 in
    // `refused_attach` means no refusal.
    auto [count_text, errno_text] = split_colon(value);
    auto count = parse_number(count_text, UINT32_MAX);
    auto code = errno_text.empty() ? std::optional<int>(ENOMEM) : parse_errno(errno_text);
    if (!count || *count == 0 || !code) return "N (from 1), then :ERRNO";
    options.refused_attach = static_cast<uint32_t>(*count);
    options.refused_attach_errno = *code;
  } else if (key == "mcu_reply") {
    auto word = parse_number(value, UINT32_MAX);
    if (!word) return "a 32-bit word";
    options.mcu_reply = static_cast<uint32_t>(*word);
  } else if (key == "autoloader_stuck") {
    // A count of 0 is refused because `stuck_autoloader_command` uses 0 for none.
    auto count = parse_number(value, UINT32_MAX);
    if (!count || *count == 0) return "N (from 1)";
    options.stuck_autoloader_command = static_cast<uint32_t>(*count);
  } else if (key == "stall") {
    auto stall = parse_stall(value);
    if (!stall) {
      return "batch:K, before-sentinel, sentinel, final, startup, ack:K, call:NAME:P or "
             "command:C:P";
    }
    options.stall = *stall;
  } else if (key == "slow") {
    auto slow = parse_slow(value);
    if (!slow) {
      return "batch:K:US, sentinel:US, final:US, startup:US or ack:K:US, with US at most one "
             "hour";
    }
    options.slow = *slow;
  } else if (key == "signal") {
    auto signal = parse_signal_step(value);
    if (!signal) return "batch:K:SIGNAL or ack:K:SIGNAL, with SIGNAL a number or a name (INT)";
    options.signal = *signal;
  } else if (key == "pin" || key == "reg") {
    // pin and reg share the OFFSET:VALUE form; pin adds to `pinned`, which is read on every
    // register read, while reg adds to `initial`, which is applied once at construction.
    auto item = parse_register_value(value);
    if (!item) return "OFFSET:VALUE with a 4-aligned offset inside the window";
    (key == "pin" ? options.pinned : options.initial).push_back(*item);
  } else if (key == "checks") {
    // Only the exact words "on" and "off" are accepted.
    if (value != "on" && value != "off") return "on or off";
    options.checks = value == "on";
  } else if (key == "mark_us" || key == "autoloader_us") {
    // The cap is 3,600,000,000 us, one hour; a delay of 0 is accepted.
    auto micros = parse_number(value, 3600ull * 1000 * 1000);
    if (!micros) return "microseconds, at most one hour";
    (key == "mark_us" ? options.mark_delay : options.autoloader_delay) =
        std::chrono::microseconds(*micros);
  } else if (key == "package" || key == "record") {
    // An empty path is refused because an empty `package_path` is how `resolve_package` recognises
    // that no package was given.
    if (value.empty()) return "a path";
    (key == "package" ? options.package_path : options.record_path) = std::string(value);
  } else {
    return "";
  }
  return std::nullopt;
}

// Reads the package= table and checks that a call stall names a call in it.
std::optional<std::string> resolve_package(SimOptions& options) {
  // The package file is read only when a path was given. Its tiles' physical numbers are kept in
  // package order, and its host-exchange table is moved into `options`.
  if (!options.package_path.empty()) {
    auto package = read_package(options.package_path);
    if (!package) {
      return fmt::format("simulator option package: {}: {}", options.package_path, package.error());
    }
    options.tile_order.emplace();
    for (const kiv_package::TileImage& tile : package->tiles) {
      options.tile_order->push_back(tile.physical_tile);
    }
    options.host_exchange = std::move(package->host_exchange);
  }
  // Only a call stall needs the table, to check that the named call exists.
  if (!options.stall || options.stall->step != Stall::Step::Call) return std::nullopt;
  if (!options.host_exchange) return "simulator option stall: a call stall needs package=PATH";
  // A command stall matches on the command number and a name stall on the call name; the first
  // match is enough.
  for (const kiv_package::HostCall& call : options.host_exchange->calls) {
    if (options.stall->command ? call.command == *options.stall->command
                               : call.name == options.stall->call) {
      return std::nullopt;
    }
  }
  return options.stall->command
             ? fmt::format("simulator option stall: the package has no host call with command {}",
                           *options.stall->command)
             : fmt::format("simulator option stall: the package has no host call {}",
                           options.stall->call);
}

}  // namespace

// Example: "sim:a=1" gives "a=1", "sim:" gives "", and "sim" gives nullopt.
std::optional<std::string_view> sim_options(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  return path.substr(kPrefix.size());
}

// Items are split at commas with no escaping, so a value cannot contain a comma. An empty item, as
// in ",a=1" or "a=1,,b=2", fails the KEY=VALUE check. A trailing comma is caught separately
// because the loop would otherwise stop silently.
Parsed parse_option_text(std::string_view text) {
  SimOptions options;
  std::vector<std::string_view> seen;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) {
      return err(std::string("simulator options end with a comma"));
    }
    // The first '=' splits the item, so a value may itself contain '='.
    size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      return err(fmt::format("simulator option \"{}\" is not KEY=VALUE", item));
    }
    std::string_view key = item.substr(0, equals);
    std::string_view value = item.substr(equals + 1);
    // Keys other than fail_ioctl, pin and reg may appear once. The check runs before `apply`, so a
    // repeated unknown key is reported as unknown at its first occurrence. The recorded keys are
    // views into the caller's text.
    const bool repeatable = key == "fail_ioctl" || key == "pin" || key == "reg";
    if (!repeatable) {
      for (std::string_view earlier : seen) {
        if (earlier == key) return err(fmt::format("simulator option {} given twice", key));
      }
      seen.push_back(key);
    }
    if (auto expected = apply(options, key, value)) {
      if (expected->empty()) return err(fmt::format("unknown simulator option {}", key));
      return err(fmt::format("simulator option {}: \"{}\" is not {}", key, value, *expected));
    }
  }
  return options;
}

// The text is checked in full before any file is read, so a form error is reported even when the
// package path is also bad.
Parsed parse_options(std::string_view text) {
  KIV_TRY(SimOptions options, parse_option_text(text));
  if (auto error = resolve_package(options)) return err(std::move(*error));
  return options;
}

// Returns the first matching name in `kOperations`, or an empty view for any other request.
std::string_view ioctl_operation(unsigned long request) {
  for (const auto& [name, known] : kOperations) {
    if (known == request) return name;
  }
  return {};
}

}  // namespace kiv_sim
