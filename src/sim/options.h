// How a simulated device is configured: the device path "sim:" or "sim:OPTIONS" selects it, and
// OPTIONS (comma-separated key=value items) choose its timing and the faults it injects. Every
// key is listed with its meaning in README.md, "Simulated device".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/application.h"
#include "support/result.h"

namespace kiv_sim {

// A step of the loader or host-exchange handshake at which the device never clears the mark.
struct Stall {
  enum class Step {
    Batch,           // the mark of batch `batch` (counting from 0)
    BeforeSentinel,  // the mark of the last batch clears, then rises again once the host saw 0
    Sentinel,        // the mark that hands over the execute sentinel
    Final,           // the final mark that starts the application
    Startup,         // the acknowledge that completes the host-exchange startup
    Acknowledge,     // the `batch`-th phase acknowledge of the session (counting from 0)
    Call,            // phase `phase` of the host call named `call`, or with command `command`
  };
  Step step = Step::Batch;
  uint32_t batch = 0;
  std::string call;
  std::optional<uint32_t> command;
  uint32_t phase = 0;
};

// A handshake the device answers after `delay` of virtual time instead of the mark delay. The
// step is one of Batch, Sentinel, Final, Startup or Acknowledge.
struct SlowStep {
  Stall step;
  std::chrono::microseconds delay{0};
};

// A signal the program receives as the device takes up one handshake (`step` Batch or
// Acknowledge), as from a user at that moment.
struct SignalStep {
  Stall step;
  int signal = 0;
};

// An ioctl request that always fails.
struct IoctlFault {
  unsigned long request = 0;
  int error = 0;
};

// A register whose reads always return `value`, whatever is written.
struct RegisterValue {
  uint32_t offset = 0;
  uint32_t value = 0;
};

struct SimOptions {
  int open_errno = 0;  // open_node fails with this errno when nonzero
  int map_errno = 0;   // map_window fails with this errno when nonzero
  std::vector<IoctlFault> failing_ioctls;
  uint32_t refused_attach = 0;  // the N-th attach-buffer request (from 1) fails; 0: none
  int refused_attach_errno = 0;
  std::optional<uint32_t> mcu_reply;      // word 0 of every mailbox reply
  uint32_t stuck_autoloader_command = 0;  // the N-th autoloader start (from 1) never ends; 0: none
  std::optional<Stall> stall;
  std::optional<SlowStep> slow;
  std::optional<SignalStep> signal;
  std::vector<RegisterValue> pinned;   // reads of these registers return fixed values
  std::vector<RegisterValue> initial;  // register values at power-on
  bool checks = true;  // false: the bootloader skips per-byte frame checks and tile recording
  std::chrono::microseconds mark_delay{1000};       // device time to consume a host mark
  std::chrono::microseconds autoloader_delay{500};  // busy time of one autoloader command
  // The host-exchange table of the application the host runs (from package=PATH): with it the
  // device runs its stand-in program for host calls; without it every phase just completes.
  std::string package_path;
  std::optional<kiv_package::HostExchange> host_exchange;
  // The package's physical tile numbers in its tile order (from package=PATH): the bootloader
  // then checks that batch b carries tiles 64b to 64b + 63 of this list, in this order.
  std::optional<std::vector<uint32_t>> tile_order;
  // The startup mark of the package the host runs: a host-exchange session may only be requested
  // of an application started with it (or, when it is 0, with the batch count). Taken from the
  // host-exchange table when there is one.
  std::optional<uint32_t> startup_mark;
  std::string record_path;  // where the device writes a summary of its final state, if set
};

// The OPTIONS part of a "sim:" or "sim:OPTIONS" device path; nullopt for any other path.
std::optional<std::string_view> sim_options(std::string_view path);

// Parses OPTIONS (the text after "sim:"); an empty text gives the defaults. The error is a
// one-line description of the first bad item. Reads the package= file.
kiv_support::Result<SimOptions, std::string> parse_options(std::string_view text);

// The same without reading any file: the items' form and values only, as a command line is
// checked before the command runs.
kiv_support::Result<SimOptions, std::string> parse_option_text(std::string_view text);

// The operation name of an ioctl request as OPTIONS spell it ("attach-buffer"), or "" if the
// request is not one the driver knows.
std::string_view ioctl_operation(unsigned long request);

}  // namespace kiv_sim
