// The runtime facade on the simulated device: bring-up order, release on failure, the package's
// configuration writes after the load.
#include "runtime/runtime.h"

#include "sim/sim_device.h"
#include "support/report.h"
#include "tests/sim/sim_testing.h"
#include "tools/device_fixtures.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace kiv_driver_test {
namespace {

using kiv_runtime::Runtime;

std::unique_ptr<kiv_sim::SimDevice> sim_with(const std::string& options) {
  return kiv_sim::make_sim_device(kiv_sim::parse_options(options).value());
}

kiv_package::Application small_application() {
  kiv_package::Application app;
  size_t blob = app.add_blob(std::vector<uint8_t>(64 * 16, 3));
  for (uint32_t t = 0; t < 64; ++t) {
    kiv_package::TileImage tile;
    tile.physical_tile = t;
    tile.segments.push_back({0x4C010, 16, blob, t * 16u, 16, 0});
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

TEST(Runtime, MissingNodeIsAWrappedDriverError) {
  auto sim = sim_with("open_errno=ENOENT");
  auto runtime = Runtime::open("/nonexistent", kiv_fixtures::configuration_image({}), *sim);
  ASSERT_FALSE(runtime.ok());
  EXPECT_EQ(kiv_support::error_report(runtime.error()),
            "driver error: open KIV device: No such file or directory (os error 2)\n\n"
            "Caused by:\n"
            "    0: open KIV device: No such file or directory (os error 2)\n"
            "    1: No such file or directory (os error 2)");
  EXPECT_FALSE(sim->record().node_open);
}

TEST(Runtime, FailedReplayClosesTheDevice) {
  auto sim = sim_with("");
  auto runtime = Runtime::open("sim:", std::vector<uint8_t>(12, 0), *sim);
  ASSERT_FALSE(runtime.ok());
  EXPECT_EQ(runtime.error().message(),
            "driver error: invalid device data: bad configuration image");
  EXPECT_FALSE(sim->record().node_open);
  EXPECT_FALSE(sim->record().window_mapped);
  EXPECT_TRUE(sim->record().monitoring);  // initialised before the replay failed
}

TEST(Runtime, ConfigurationWritesFollowTheLoad) {
  auto sim = sim_with("");
  auto runtime = Runtime::open("sim:", kiv_fixtures::configuration_image({{0x100, 1}}), *sim);
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  kiv_package::Application app = small_application();
  app.device_config_writes = {{0x200, 5}, {0x204, 6}, {0x80000, 7}, {0x208, 8}};
  auto loaded = (*runtime)->load(app, kiv_fixtures::bootloader_elf(), 0);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "driver error: invalid device data: configuration offset 0x80000");
  EXPECT_EQ(kiv_sim::inspect(*sim).register_value(0x200), 5u);
  EXPECT_EQ(kiv_sim::inspect(*sim).register_value(0x204), 6u);
  EXPECT_EQ(kiv_sim::inspect(*sim).register_value(0x208), 0u);
  EXPECT_EQ(sim->record().final_mark, 1u);
  EXPECT_TRUE(sim->record().slots.empty());
}

// Loaders, sessions, attachments and guards refer to the device by address: neither the device
// nor the runtime that owns it can be moved (or copied) out from under them.
static_assert(!std::is_move_constructible_v<kiv_driver::Device> &&
              !std::is_copy_constructible_v<kiv_driver::Device> &&
              !std::is_move_assignable_v<kiv_driver::Device>);
static_assert(!std::is_move_constructible_v<Runtime> && !std::is_copy_constructible_v<Runtime> &&
              !std::is_move_assignable_v<Runtime>);

// Dropped before a session it handed out, the runtime would leave the session a closed node and
// an unmapped window to use; the device ends the process instead.
TEST(RuntimeDeathTest, DroppingTheRuntimeBeforeItsSessionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto sim = sim_with("");
  auto runtime = Runtime::open("sim:", kiv_fixtures::configuration_image({}), *sim);
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  auto session = (*runtime)->host_session(small_application());
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_DEATH(runtime->reset(), "destroyed while still referenced");
}

}  // namespace
}  // namespace kiv_driver_test
