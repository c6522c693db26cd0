// A driver Device opened on a simulated device, for tests of the driver client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/device.h"
#include "sim/sim_device.h"
#include "tests/sim/sim_testing.h"

namespace kiv_driver_test {

class OnSimDevice : public ::testing::Test {
 protected:
  // Opens a fresh simulated device with the given options.
  void open(const std::string& options = "") {
    device.reset();
    auto parsed = kiv_sim::parse_options(options);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    sim = kiv_sim::make_sim_device(std::move(parsed).value());
    auto opened = kiv_driver::Device::open("sim:", *sim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    device = std::move(opened).value();
    power_on_ccsr = kiv_sim::inspect(*sim).ccsr();
  }

  void TearDown() override { device.reset(); }

  const kiv_sim::SimRecord& record() const { return sim->record(); }

  // Nothing left behind: no slot attached, exchange blocks and CCSR as at power-on.
  void expect_released() {
    EXPECT_TRUE(record().slots.empty());
    for (uint32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(kiv_sim::inspect(*sim).exchange_block(i), i < 8 ? 0x2u : 0x20820Au)
          << "exchange block " << i;
    }
    EXPECT_EQ(kiv_sim::inspect(*sim).ccsr(), power_on_ccsr);
  }

  std::unique_ptr<kiv_sim::SimDevice> sim;
  std::unique_ptr<kiv_driver::Device> device;
  uint32_t power_on_ccsr = 0;
};

}  // namespace kiv_driver_test
