/*
 * Picks the platform a device command runs on and, for the simulator, checks what it recorded
 * afterwards. A --device text that is not a simulator path gets the Linux driver platform and no
 * SimDevice. A simulator path builds a SimDevice that is both owned through sim_ and used as the
 * Platform. finish must run after the device is closed and only acts for a simulator.
 */
#include "cli/device_platform.h"

#include <fmt/format.h>

#include "package/application.h"
#include "sim/options.h"
#include "sim/sim_device.h"

namespace kiv_veded {

kiv_support::Result<DevicePlatform, kiv_support::AnyError> DevicePlatform::choose(
    const std::string& device, const kiv_package::Application* application) {
  std::optional<std::string_view> options = kiv_sim::sim_options(device);
  if (!options) return DevicePlatform(nullptr, &kiv_driver::linux_platform(), device);
  auto parsed = kiv_sim::parse_options(*options);
  if (!parsed) {
    return kiv_support::err(
        kiv_support::MessageError(fmt::format("bad simulated device options: {}", parsed.error())));
  }
  kiv_sim::SimOptions sim_options = std::move(parsed).value();
  // Only when the command passed its package and the options name no package file: the expected
  // tile order is each tile's physical tile, in package order.
  if (application != nullptr && sim_options.package_path.empty()) {
    sim_options.tile_order.emplace();
    for (const kiv_package::TileImage& tile : application->tiles) {
      sim_options.tile_order->push_back(tile.physical_tile);
    }
    sim_options.startup_mark = application->host_exchange.startup_mark;
  }
  std::shared_ptr<kiv_sim::SimDevice> sim = kiv_sim::make_sim_device(std::move(sim_options));
  // Taken before the move; the pointee stays alive because sim_ shares ownership of it.
  kiv_driver::Platform* platform = sim.get();
  return DevicePlatform(std::move(sim), platform, device);
}

DevicePlatform::DevicePlatform(std::shared_ptr<kiv_sim::SimDevice> sim,
                               kiv_driver::Platform* platform, std::string path)
    : sim_(std::move(sim)), platform_(platform), path_(std::move(path)) {}

kiv_support::Result<void, kiv_support::AnyError> DevicePlatform::finish() const {
  if (sim_ == nullptr) return {};
  KIV_TRY_VOID(sim_->write_record());
  // Two violations, for example, give "simulated device detected 2 protocol violations, the first:
  // …".
  if (sim_->record().violations.empty()) return {};
  const std::vector<std::string>& violations = sim_->record().violations;
  return kiv_support::err(kiv_support::MessageError(
      fmt::format("simulated device detected {} protocol violation{}, the first: {}",
                  violations.size(), violations.size() == 1 ? "" : "s", violations.front())));
}

}  // namespace kiv_veded
