// Device paths that select the simulated device, and the OPTIONS text.
#include <gtest/gtest.h>

#include <cerrno>

#include "driver/ioctl.h"
#include "sim/options.h"

namespace {

using kiv_sim::parse_options;
using kiv_sim::SimOptions;
using kiv_sim::Stall;

TEST(SimOptions, SimPaths) {
  EXPECT_EQ(kiv_sim::sim_options("sim:"), "");
  EXPECT_EQ(kiv_sim::sim_options("sim:checks=off"), "checks=off");
  for (const char* path : {"/dev/kiv0", "sim", "./sim:", "SIM:", ""}) {
    EXPECT_FALSE(kiv_sim::is_sim_path(path)) << path;
  }
}

TEST(SimOptions, EmptyTextGivesTheDefaults) {
  auto options = parse_options("");
  ASSERT_TRUE(options.ok());
  EXPECT_TRUE(options->checks);
  EXPECT_FALSE(options->stall.has_value());
  EXPECT_EQ(options->open_errno, 0);
  EXPECT_EQ(options->refused_attach, 0u);
}

TEST(SimOptions, ParsesEveryKey) {
  auto parsed = parse_options(
      "open_errno=ENOENT,map_errno=0x10,fail_ioctl=start-monitoring,fail_ioctl=0x4004ED2D:EPERM,"
      "refuse_attach=3,mcu_reply=0x4079020E,autoloader_stuck=2,stall=batch:5,pin=0x302c:3,"
      "reg=0x2000:4096,checks=off,mark_us=0,autoloader_us=20");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const SimOptions& o = *parsed;
  EXPECT_EQ(o.open_errno, ENOENT);
  EXPECT_EQ(o.map_errno, 16);
  ASSERT_EQ(o.failing_ioctls.size(), 2u);
  EXPECT_EQ(o.failing_ioctls[0].request, kiv_driver::kIoctlStartMonitoring);
  EXPECT_EQ(o.failing_ioctls[0].error, EIO);
  EXPECT_EQ(o.failing_ioctls[1].request, kiv_driver::kIoctlNotifyReset);
  EXPECT_EQ(o.failing_ioctls[1].error, EPERM);
  EXPECT_EQ(o.refused_attach, 3u);
  EXPECT_EQ(o.refused_attach_errno, ENOMEM);
  EXPECT_EQ(o.mcu_reply, 0x4079020Eu);
  EXPECT_EQ(o.stuck_autoloader_command, 2u);
  ASSERT_TRUE(o.stall.has_value());
  EXPECT_EQ(o.stall->step, Stall::Step::Batch);
  EXPECT_EQ(o.stall->batch, 5u);
  ASSERT_EQ(o.pinned.size(), 1u);
  EXPECT_EQ(o.pinned[0].offset, 0x302Cu);
  EXPECT_EQ(o.pinned[0].value, 3u);
  ASSERT_EQ(o.initial.size(), 1u);
  EXPECT_EQ(o.initial[0].value, 4096u);
  EXPECT_FALSE(o.checks);
  EXPECT_EQ(o.mark_delay.count(), 0);
  EXPECT_EQ(o.autoloader_delay.count(), 20);

  for (auto [text, step] :
       {std::pair{"before-sentinel", Stall::Step::BeforeSentinel},
        std::pair{"sentinel", Stall::Step::Sentinel}, std::pair{"final", Stall::Step::Final}}) {
    auto stall = parse_options(std::string("stall=") + text);
    ASSERT_TRUE(stall.ok()) << text;
    EXPECT_EQ(stall->stall->step, step);
  }
}

TEST(SimOptions, RejectsBadItems) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"speed=fast", "unknown simulator option speed"},
           Case{"checks", "simulator option \"checks\" is not KEY=VALUE"},
           Case{"checks=off,", "simulator options end with a comma"},
           Case{"checks=off,,stall=final", "simulator option \"\" is not KEY=VALUE"},
           Case{"checks=no", "simulator option checks: \"no\" is not on or off"},
           Case{"stall=final,stall=sentinel", "simulator option stall given twice"},
           Case{"stall=batch",
                "simulator option stall: \"batch\" is not batch:K, "
                "before-sentinel, sentinel or final"},
           Case{"open_errno=ENOPE",
                "simulator option open_errno: \"ENOPE\" is not an errno "
                "name or number"},
           Case{"open_errno=0",
                "simulator option open_errno: \"0\" is not an errno name or number"},
           Case{"fail_ioctl=frobnicate",
                "simulator option fail_ioctl: \"frobnicate\" is not an "
                "ioctl operation name or request number, then :ERRNO"},
           Case{"refuse_attach=0",
                "simulator option refuse_attach: \"0\" is not N (from 1), "
                "then :ERRNO"},
           Case{"pin=0x80000:1",
                "simulator option pin: \"0x80000:1\" is not OFFSET:VALUE with "
                "a 4-aligned offset inside the window"},
           Case{"reg=0x2002:1",
                "simulator option reg: \"0x2002:1\" is not OFFSET:VALUE with a "
                "4-aligned offset inside the window"},
           Case{"mcu_reply=0x100000000",
                "simulator option mcu_reply: \"0x100000000\" is not a "
                "32-bit word"},
           Case{"mark_us=-1",
                "simulator option mark_us: \"-1\" is not microseconds, at most "
                "one hour"},
       }) {
    auto parsed = parse_options(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
