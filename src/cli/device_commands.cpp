// device-probe, load and host-run: glue around the driver and the runtime. Device paths "sim:" and
// "sim:OPTIONS" select the simulated device; every other text is a device node path.
#include <fcntl.h>
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/device_platform.h"
#include "cli/output.h"
#include "cli/progress_line.h"
#include "driver/device.h"
#include "package/application.h"
#include "runtime/runtime.h"
#include "support/file.h"
#include "support/large_buffer.h"
#include "support/owned_fd.h"
#include "support/signal_policy.h"
#include "support/text.h"

#include <map>
#include <memory>

namespace kiv_veded {

using kiv_support::err;

namespace {

// Opens the package (the bare OS error on failure) and reads it.
kiv_support::Result<kiv_package::Application, kiv_support::AnyError> read_package(
    const std::string& path) {
  kiv_support::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(kiv_support::IoError::last_os_error());
  auto application = kiv_package::Application::read(std::move(fd));
  if (!application) return err(std::move(application).error());
  return std::move(application).value();
}

// A configuration image holds 12 + 8 × N bytes for a 32-bit record count N; nothing larger can
// be replayed. The bootloader is an ELF32 file.
constexpr kiv_support::ReadLimit kConfigurationLimit{12 + 8 * uint64_t{UINT32_MAX},
                                                     kiv_support::kStreamCap};

kiv_support::Result<std::vector<uint8_t>, kiv_support::AnyError> read_whole(
    const std::string& path, kiv_support::ReadLimit limit) {
  auto bytes = kiv_support::read_file(path, limit);
  if (!bytes) return err(std::move(bytes).error());
  return std::move(bytes).value();
}

}  // namespace

// The device is closed before the result line is printed, so that a simulated device has seen
// the whole release when its record is written and checked.

CommandResult run(const DeviceProbe& command) {
  KIV_TRY(DevicePlatform platform, DevicePlatform::choose(command.device));
  if (auto blocked = kiv_support::block_signals_for_device(); !blocked)
    return err(kiv_support::with_context("block signals", std::move(blocked).error()));
  {
    KIV_TRY(std::unique_ptr<kiv_driver::Device> device,
            kiv_driver::Device::open(platform.path(), platform.get()));
    KIV_TRY_VOID(device->initialize());
  }
  KIV_TRY_VOID(platform.finish());
  return print_result("deviceProbe=PASS\n");
}

CommandResult run(const Load& command) {
  KIV_TRY(kiv_package::Application application, read_package(command.package));
  KIV_TRY(std::vector<uint8_t> configuration,
          read_whole(command.configuration, kConfigurationLimit));
  KIV_TRY(DevicePlatform platform, DevicePlatform::choose(command.device, &application));
  {
    KIV_TRY(std::unique_ptr<kiv_runtime::Runtime> runtime,
            kiv_runtime::Runtime::open(platform.path(), configuration, platform.get()));
    KIV_TRY(std::vector<uint8_t> bootloader,
            read_whole(command.bootloader, kiv_support::kElf32Limit));
    ProgressLine progress("load", "tile batches");
    KIV_TRY_VOID(runtime->load(application, bootloader, command.final_mark, progress));
  }
  KIV_TRY_VOID(platform.finish());
  return print_result(fmt::format("tiles={} load=PASS\n", application.tiles.size()));
}

}  // namespace kiv_veded

namespace kiv_veded {

namespace {

// Steps from opening the device to the last call; the session and the device are closed when
// it returns.
CommandResult host_run(const HostRun& command, const kiv_package::Application& application,
                       const std::vector<uint8_t>& configuration, const DevicePlatform& platform) {
  KIV_TRY(std::unique_ptr<kiv_runtime::Runtime> runtime,
          kiv_runtime::Runtime::open(platform.path(), configuration, platform.get()));
  KIV_TRY(std::vector<uint8_t> bootloader,
          read_whole(command.bootloader, kiv_support::kElf32Limit));
  KIV_TRY_VOID(runtime->load(application, bootloader, application.host_exchange.startup_mark));

  // The later pair for a name wins.
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> outputs;
  for (const auto& [name, path] : command.input) inputs[name] = path;
  for (const auto& [name, path] : command.output) outputs[name] = path;

  KIV_TRY(kiv_driver::HostSession session, runtime->host_session(application));
  KIV_TRY_VOID(session.start());
  ProgressLine progress("host-run", "calls");
  for (const std::string& name : command.calls) {
    // Between two calls the application waits for the next command: a place to stop on request.
    if (const auto signal = kiv_support::take_pending_interruption())
      return err(kiv_support::Interrupted(*signal));
    kiv_driver::HostData input;
    if (auto in = inputs.find(name); in != inputs.end()) {
      // The call takes exactly its input size: one byte more is enough to refuse a longer
      // file with the call's own message, without reading all of a huge file or a stream.
      const uint64_t expected = session.input_size(name).value_or(0);
      auto bytes = kiv_support::read_file_prefix(in->second,
                                                 expected == UINT64_MAX ? expected : expected + 1);
      if (!bytes) {
        return err(kiv_support::with_context("read " + in->second, std::move(bytes).error()));
      }
      input = std::move(bytes).value();
    }
    const uint64_t input_bytes = input.size();
    // The input's memory may come back as the output image; it is gone either way.
    auto invoked = session.invoke_reusing_input(name, std::move(input));
    if (!invoked) return err(std::move(invoked).error());
    kiv_driver::HostData output = std::move(invoked).value();
    if (auto out = outputs.find(name); out != outputs.end()) {
      KIV_TRY_VOID(kiv_support::write_file(out->second, output));
    } else if (!output.empty()) {
      return err(kiv_support::MessageError(fmt::format(
          "call {} produced output without --output {}=PATH", kiv_support::quoted(name), name)));
    }
    progress.bytes(input_bytes + output.size());
    progress.units(static_cast<uint64_t>(&name - command.calls.data()) + 1, command.calls.size());
  }
  return {};
}

}  // namespace

CommandResult run(const HostRun& command) {
  KIV_TRY(kiv_package::Application application, read_package(command.package));
  KIV_TRY(std::vector<uint8_t> configuration,
          read_whole(command.configuration, kConfigurationLimit));
  KIV_TRY(DevicePlatform platform, DevicePlatform::choose(command.device, &application));
  KIV_TRY_VOID(host_run(command, application, configuration, platform));
  KIV_TRY_VOID(platform.finish());
  return print_result(fmt::format("calls={} hostRun=PASS\n", command.calls.size()));
}

}  // namespace kiv_veded
