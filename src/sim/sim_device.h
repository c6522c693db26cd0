// SimDevice: a KIV device and its kernel driver modelled in software behind the driver's
// Platform seam. It sees only what a real device sees (the node, the configuration window's
// registers, ioctls and the host memory registered under slots) and answers as the driver client
// expects: the MCU mailbox, buffer slots, the hardware autoloader and the secondary bootloader's
// batch, sentinel and final-mark handshake. Everything runs on a virtual clock that moves only
// when the host sleeps, so a 10-second timeout costs no real time.
//
// The device checks every host action it can see while it happens: requests and their argument
// records, the order of initialisation, register writes and their flush reads, the autoloader
// traffic, every batch, the marks and acknowledges and how the host polls for them, the contents
// of host memory when the device may first read it, and the order in which the host attaches,
// detaches and releases buffers and the node. A protocol violation is appended to the record (and
// logged as a warning) and the device behaves as hardware given that action would: the request is
// refused, or the step is not performed and the mark it concerns stays set, so the host times out.
// A fault in the host's release order leaves nothing to refuse; it is in the record, which the
// front end checks when a command against a simulated device ends.
//
// The device keeps its own definition of the hardware (sim/device_definition.h): request
// numbers, argument records, register offsets and protocol values are not taken from the driver
// client's headers, on purpose, so that the simulator is an independent witness of the client
// rather than a mirror of it. From the driver it includes only the seam, driver/platform.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/platform.h"
#include "sim/device_definition.h"
#include "sim/options.h"
#include "sim/record.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_sim {

class SimDevice final : public kiv_driver::Platform {
 public:
  explicit SimDevice(SimOptions options = {});
  ~SimDevice() override;
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  kiv_driver::PlatformResult<int> open_node(const char* path) override;
  void close_node(int fd) override;
  kiv_driver::PlatformResult<volatile uint32_t*> map_window(int fd, size_t length) override;
  void unmap_window(volatile uint32_t* base, size_t length) override;
  uint32_t load32(volatile uint32_t* base, uint32_t offset) override;
  void store32(volatile uint32_t* base, uint32_t offset, uint32_t value) override;
  kiv_driver::PlatformResult<int> ioctl(int fd, unsigned long request, uintptr_t argument) override;
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::microseconds duration) override;

  // What the device saw and did; the front end checks its violations when a command ends.
  const SimRecord& record() const { return record_; }
  // Writes the summary of the record to the record= path, when one is given. A command that
  // gets as far as its result writes it before the result and fails when it cannot; otherwise
  // the device writes it when it goes away, and a failure is only logged.
  kiv_support::Result<void, kiv_support::IoError> write_record();

  // Configuration offset of exchange-block control instance 0..15.
  static uint32_t exchange_block_offset(uint32_t instance);
  // The instance whose control register lies at `offset`, if any.
  static std::optional<uint32_t> exchange_block_of(uint32_t offset);

 private:
  // Tests look at registers and the virtual clock through it (tests/sim/sim_testing.h).
  friend class SimInspector;

  struct AutoloaderCommand {
    bool install = false;  // false: load the descriptor area from the streamed words
    bool valid = false;
    uint32_t tiles = 0;
  };

  // Called on entry to every seam operation (`read_offset` set for a window read): checks that
  // an HSP register write was flushed by a read of it before anything else, then runs the
  // device work whose virtual time has come.
  void enter(std::optional<uint32_t> read_offset = std::nullopt);
  // Device work whose virtual time has come: autoloader completion, mark consumption.
  void run_due();
  void violation(std::string text);
  // The failure a refused seam call returns: the OS error `code`.
  static kiv_support::Err<kiv_support::IoError> refused(int code);

  // Host polls of the HSP registers: a read of one that is not its flush read is a poll. A
  // mark that is not there is polled every poll interval, with a sleep between the reads; a
  // mark that is there ends the poll (its low half, whatever the upper half holds).
  void poll_read(uint32_t offset, bool flush);
  void polled(uint32_t offset, uint32_t value, bool flush);
  void poll_sleep(std::chrono::microseconds duration);
  void end_poll();
  void poll_fault(std::string text);
  // A mark cleared by the device: 0 in the low half, the device's own status in the upper half.
  uint32_t cleared_mark();
  // The answer the device still owes the host (a mark or an acknowledge it is working on), if
  // any. A host that releases a buffer or closes the node meanwhile has given up on it: that is
  // recorded and the work is dropped.
  std::optional<std::string> owed_answer() const;
  void check_abandoned(const std::string& release);
  // A session released in the middle of a host call whose every acknowledge the device answered:
  // the host skipped the call's remaining phases.
  void check_call_finished(const std::string& release);
  // Virtual time the device takes to answer the handshake `step` (number `number` of its kind).
  std::chrono::microseconds response_time(Stall::Step step, uint32_t number = 0) const;
  // Sends the program the signal of the `signal` option when `step` (number `number`) is the
  // handshake it names; the device takes that handshake up now.
  void signal_at(Stall::Step step, uint32_t number) const;

  int driver_request(int fd, unsigned long request, uintptr_t argument);
  // The initialisation requests must come in their order; nullopt when `request` is in order
  // or not one of them, otherwise the errno that refuses it.
  std::optional<int> initialisation_order(unsigned long request);
  int attach_buffer(uintptr_t argument);
  // Checks of an attach that the protocol's stage asks for; a violation refuses the attach.
  bool attach_allowed(uint32_t index, uint32_t size);
  int detach_buffer(uintptr_t argument);
  void check_transport_release();
  int mailbox(uintptr_t argument);
  // Takes the exchange enable (0x800 written to 0x3044) that the next transport attach, session
  // request or page attach needs; false when none was written since the last one was taken.
  bool take_exchange_enable();

  uint32_t read_register(uint32_t offset) const;
  void write_register(uint32_t offset, uint32_t value);

  // Autoloader (autoloader.cpp).
  void autoloader_control(uint32_t value);
  void autoloader_data(uint32_t value);
  bool autoloader_busy() const;
  void finish_autoloader();

  // Bootloader and application handshake (bootloader.cpp).
  void host_mark(uint32_t value);
  void acknowledge(uint32_t value);
  void consume_mark();
  void consume_transport();
  bool transport_ready();
  std::span<const uint8_t> transport() const;
  uint32_t expected_batches() const { return record_.installed_tiles / 64; }

  // The application's side of host exchange (host_exchange.cpp).
  void reset_session();
  void session_mark(uint32_t value);
  void session_acknowledge();
  void finish_acknowledge();
  bool startup_complete();
  bool run_phase();
  bool begin_call();
  bool stalled_phase() const;
  bool ordinary_call();
  bool outputs_poisoned();
  bool streaming_phase(uint32_t phase);
  bool read_inputs(size_t first, size_t end);
  bool write_outputs(size_t first, size_t end);
  // The bytes [offset, offset + size) of the page registered under slot `page`; a violation
  // (and nullopt) when the slot is not attached or too small.
  std::optional<std::span<uint8_t>> page_bytes(uint32_t page, uint64_t offset, uint64_t size);

  SimOptions options_;
  SimRecord record_;
  bool record_written_ = false;
  std::vector<uint32_t> registers_;
  std::unique_ptr<uint32_t[]> window_;
  int fd_ = -1;

  std::chrono::steady_clock::time_point start_;
  std::chrono::microseconds elapsed_{0};

  // Autoloader state.
  uint32_t posted_words_ = 0;  // data words written since the last window read
  bool overflow_reported_ = false;
  uint32_t autoloader_commands_ = 0;
  std::optional<std::chrono::microseconds> autoloader_done_;  // busy until then
  bool autoloader_stuck_ = false;
  AutoloaderCommand pending_command_;
  std::vector<uint32_t> descriptor_area_;  // words loaded by the first command

  // An HSP register written and not yet read back.
  std::optional<uint32_t> unflushed_mark_;
  // The host's last poll of an HSP register: what it read and when, and whether it slept since.
  struct Poll {
    uint32_t offset = 0;
    uint32_t value = 0;
    std::chrono::microseconds at{0};
    bool slept = false;
  };
  std::optional<Poll> poll_;
  bool poll_reported_ = false;  // a fault of this poll is recorded already
  uint32_t answered_ = 0;       // marks and acknowledges the device has cleared
  // The exchange enable written and not yet taken; cleared by a bootloader install.
  bool exchange_enabled_ = false;
  // The CCSR written and not yet flushed by a window read.
  bool ccsr_unflushed_ = false;
  // The CCSR when the bootloader was installed, before the load repurposed it; while the
  // loader's transport is attached, the value it must hold again before the detach.
  uint32_t install_ccsr_ = 0;
  std::optional<uint32_t> transport_ccsr_;
  // The transport was detached and nothing has started since: the exchange blocks are released.
  bool transport_released_ = false;
  // Successful attaches in order (a slot attached again appears again); detaches take them from
  // the end.
  std::vector<uint32_t> attach_stack_;
  // The initialisation requests issued in order so far (0 to 6), and whether the device refused
  // one of them (the host then stops legitimately).
  size_t init_next_ = 0;
  bool init_refused_ = false;

  // Host mark consumption in progress, and the value being consumed.
  std::optional<std::chrono::microseconds> mark_due_;
  uint32_t pending_mark_ = 0;
  bool raise_after_clear_seen_ = false;
  std::set<uint32_t> loaded_tiles_;  // physical tiles written since the last install

  // Host exchange: the startup request (host mark 1 while the application runs), the
  // acknowledge being consumed, and the call the stand-in program is in.
  using Batches = std::pair<size_t, size_t>;  // [first, end) of a call's inputs or outputs
  bool startup_requested_ = false;
  bool session_detached_all_ = false;  // detach-all issued since the startup request
  std::optional<std::chrono::microseconds> acknowledge_due_;
  uint32_t acknowledges_ = 0;  // phase acknowledges taken since the session started
  const kiv_package::HostCall* call_ = nullptr;
  uint32_t call_phase_ = 0;
  bool streaming_ = false;
  std::vector<uint8_t> call_input_;  // the input as the device has read it so far
  std::vector<Batches> input_batches_;
  std::vector<Batches> output_batches_;
  size_t outputs_written_ = 0;  // output batches written into the pages
};

std::unique_ptr<SimDevice> make_sim_device(SimOptions options = {});

}  // namespace kiv_sim
