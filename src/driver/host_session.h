// HostSession: the host side of an application's host exchange. It lays the package's host pages
// out in one arena, registers them with the driver in the startup handshake, and performs host
// calls one at a time: input into the pages, the command word, the call's phases on the
// acknowledge register, output out of the pages. Calls whose slices share page bytes stream one
// batch per even phase instead (see streaming.cpp).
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

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Detaches every attached slot in reverse order, then unmaps the arena.
  ~HostSession();

  DriverResult<void> attach();
  DriverResult<void> start();
  DriverResult<void> acknowledge_device() const;
  DriverResult<void> write_command(const kiv_package::HostCall& call);
  DriverResult<HostData> invoke(std::string_view name, std::span<const uint8_t> input);
  // invoke, free to reuse the input's memory for the output image once the input is in the
  // pages (an ordinary call): a fresh image costs more to fault in than the copies it takes.
  DriverResult<HostData> invoke_reusing_input(std::string_view name, HostData input);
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

  // The input size of the first call of that name, which is all invoke can take of an input:
  // nullopt when there is no such call or its slices end beyond 64 bits.
  std::optional<uint64_t> input_size(std::string_view name) const;

  const PageMap& pages() const { return pages_; }
  const HostBuffer& storage() const { return storage_; }
  std::span<const uint32_t> attached_pages() const { return attached_pages_; }

 private:
  HostSession(const Device& device, kiv_package::HostExchange protocol, HostBuffer storage,
              PageMap pages)
      : device_(&device),
        protocol_(std::move(protocol)),
        storage_(std::move(storage)),
        pages_(std::move(pages)) {}

  bool attached() const { return attached_pages_.size() == protocol_.attach_order.size(); }
  DriverResult<HostData> invoke_with(std::string_view name, std::span<const uint8_t> input,
                                     HostData* reusable);
  DriverResult<kiv_package::HostCall> find_call(std::string_view name) const;
  void detach_attached();
  // Waits for the device to clear the acknowledge register after a phase's acknowledge.
  DriverResult<void> finish_phase(const kiv_package::HostCall& call, uint32_t phase) const;

  const Device* device_;
  kiv_package::HostExchange protocol_;
  HostBuffer storage_;
  PageMap pages_;
  std::vector<uint32_t> attached_pages_;
  std::optional<StreamedOutput> streamed_output_;
  // The zero output image made by prepare, so that a call whose output cannot be held is refused
  // before the device runs it; collect gathers into it.
  std::optional<HostData> prepared_output_;
};

}  // namespace kiv_driver
