// HostSession: the host side of an application's host exchange. It lays the package's host pages
// out in one arena, registers them with the driver in the startup handshake, and performs host
// calls one at a time: input into the pages, the command word, the call's phases on the
// acknowledge register, output out of the pages. Calls whose slices share page bytes stream one
// batch per even phase instead (invoke_streaming_deferred).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "driver/data_movement.h"
#include "driver/device.h"
#include "driver/host_buffer.h"
#include "package/application.h"

namespace kiv_driver {

class HostSession {
 public:
  // Lays out the arena (pages in table order, each at a system-page boundary) and allocates it.
  // A page of the attach order that the driver cannot register (above 32 bits) gets no memory:
  // attach refuses it, so no call can run on it. Nothing is sent to the device.
  static DriverResult<HostSession> create(const Device& device, kiv_package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept = default;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Detaches every attached slot in reverse order, then unmaps the arena.
  ~HostSession();

  // The startup handshake, in which the pages are registered with the driver.
  DriverResult<void> start();
  // One host call: its input into the pages, its phases on the acknowledge register, its output
  // out of the pages (calls whose slices share page bytes move one batch per even phase).
  DriverResult<HostData> invoke(std::string_view name, std::span<const uint8_t> input);
  // invoke, free to reuse the input's memory for the output image once the input is in the
  // pages (an ordinary call): a fresh image costs more to fault in than the copies it takes.
  DriverResult<HostData> invoke_reusing_input(std::string_view name, HostData input);

  // The input size of the first call of that name, which is all invoke can take of an input:
  // nullopt when there is no such call or its slices end beyond 64 bits.
  std::optional<uint64_t> input_size(std::string_view name) const;

 private:
  // Runs single steps of a session in tests.
  friend class HostSessionSteps;

  HostSession(const Device& device, kiv_package::HostExchange protocol, HostBuffer storage,
              PageMap pages)
      : device_(device),
        protocol_(std::move(protocol)),
        storage_(std::move(storage)),
        pages_(std::move(pages)) {}

  // Registers every page of the attach order under its index; a refused page detaches the ones
  // before it again.
  DriverResult<void> attach();
  DriverResult<void> acknowledge_device() const;
  DriverResult<void> write_command(const kiv_package::HostCall& call);
  // With `reusable` the input lies at its start and may become the output image.
  DriverResult<kiv_package::HostCall> prepare(std::string_view name, std::span<const uint8_t> input,
                                              HostData* reusable = nullptr);
  DriverResult<HostData> drive(const kiv_package::HostCall& call);
  DriverResult<void> drive_handshake(const kiv_package::HostCall& call) const;
  DriverResult<HostData> collect(const kiv_package::HostCall& call);
  // With `reusable` as in prepare.
  DriverResult<kiv_package::HostCall> invoke_streaming_deferred(std::string_view name,
                                                                std::span<const uint8_t> input,
                                                                HostData* reusable = nullptr);

  bool attached() const { return attachments_.size() == protocol_.attach_order.size(); }
  DriverResult<HostData> invoke_with(std::string_view name, std::span<const uint8_t> input,
                                     HostData* reusable);
  DriverResult<kiv_package::HostCall> find_call(std::string_view name) const;
  // Detaches the attached pages, the last attached first.
  void detach_attached();
  // Waits for the device to clear the acknowledge register after a phase's acknowledge.
  DriverResult<void> finish_phase(const kiv_package::HostCall& call, uint32_t phase) const;

  DeviceRef device_;
  kiv_package::HostExchange protocol_;
  HostBuffer storage_;
  PageMap pages_;
  // One per entry of the attach order registered so far, in that order.
  std::vector<BufferAttachment> attachments_;
  std::optional<StreamedOutput> streamed_output_;
  // The zero output image made by prepare, so that a call whose output cannot be held is refused
  // before the device runs it; collect gathers into it.
  std::optional<HostData> prepared_output_;
};

}  // namespace kiv_driver
