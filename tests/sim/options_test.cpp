// Device paths that select the simulated device, and the OPTIONS text.
#include <gtest/gtest.h>

#include <cerrno>
#include <tuple>

#include "driver/ioctl.h"
#include "sim/options.h"
#include "support/file.h"
#include "tests/testkit/run_process.h"
#include "tools/device_packages.h"

namespace {

using kiv_sim::parse_options;
using kiv_sim::SimOptions;
using kiv_sim::Stall;

// `sim_options` yields a value only for paths that begin with exactly "sim:", and that value is
// the rest of the path after the prefix.
TEST(SimOptions, SimPaths) {
  // An engaged but empty value is not the same as no value: a bare "sim:" still selects the
  // simulated device, with no options.
  EXPECT_EQ(kiv_sim::sim_options("sim:"), "");
  EXPECT_EQ(kiv_sim::sim_options("sim:checks=off"), "checks=off");
  // Each of these must stay a real-device path: the prefix has to open the path, match in case,
  // and keep its colon, so "sim", "./sim:" and "SIM:" all fail.
  for (const char* path : {"/dev/kiv0", "sim", "./sim:", "SIM:", ""}) {
    EXPECT_FALSE(kiv_sim::sim_options(path).has_value()) << path;
  }
}

// With no items, the result has checks on, no stall, an open that succeeds (errno 0) and no
// refused attach.
TEST(SimOptions, EmptyTextGivesTheDefaults) {
  auto options = parse_options("");
  ASSERT_TRUE(options.ok());
  EXPECT_TRUE(options->checks);
  EXPECT_FALSE(options->stall.has_value());
  EXPECT_EQ(options->open_errno, 0);
  EXPECT_EQ(options->refused_attach, 0u);
}

TEST(SimOptions, ParsesEveryKey) {
  // A single comma-separated KEY=VALUE text that names every key at least once, so a key that goes
  // to the wrong field shows up as a failing expectation below.
  auto parsed = parse_options(
      "open_errno=ENOENT,map_errno=0x10,fail_ioctl=start-monitoring,fail_ioctl=0x4004ED2D:EPERM,"
      "refuse_attach=3,mcu_reply=0x4079020E,autoloader_stuck=2,stall=batch:5,pin=0x302c:3,"
      "reg=0x2000:4096,checks=off,mark_us=0,autoloader_us=20");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const SimOptions& o = *parsed;
  // Errno names resolve to their numbers, and numbers may be written in hex: map_errno=0x10 gives
  // 16.
  EXPECT_EQ(o.open_errno, ENOENT);
  EXPECT_EQ(o.map_errno, 16);
  // fail_ioctl may be given more than once, and each item is appended in the order of the text.
  ASSERT_EQ(o.failing_ioctls.size(), 2u);
  EXPECT_EQ(o.failing_ioctls[0].request, kiv_driver::kIoctlStartMonitoring);
  // An operation name given without :ERRNO fails with EIO.
  EXPECT_EQ(o.failing_ioctls[0].error, EIO);
  // A raw request number works as well; 0x4004ED2D is the notify-reset request pinned in
  // protocol_constants_test, and here it carries its own EPERM.
  EXPECT_EQ(o.failing_ioctls[1].request, kiv_driver::kIoctlNotifyReset);
  EXPECT_EQ(o.failing_ioctls[1].error, EPERM);
  EXPECT_EQ(o.refused_attach, 3u);
  // refuse_attach=3 with no :ERRNO refuses with ENOMEM.
  EXPECT_EQ(o.refused_attach_errno, ENOMEM);
  EXPECT_EQ(o.mcu_reply, 0x4079020Eu);
  EXPECT_EQ(o.stuck_autoloader_command, 2u);
  ASSERT_TRUE(o.stall.has_value());
  EXPECT_EQ(o.stall->step, Stall::Step::Batch);
  EXPECT_EQ(o.stall->batch, 5u);
  ASSERT_EQ(o.pinned.size(), 1u);
  // The hex offset is read without regard to case: 0x302c gives 0x302C.
  EXPECT_EQ(o.pinned[0].offset, 0x302Cu);
  EXPECT_EQ(o.pinned[0].value, 3u);
  // reg= fills `initial`, a list kept apart from `pinned`, and the decimal value 4096 is read as
  // written.
  ASSERT_EQ(o.initial.size(), 1u);
  EXPECT_EQ(o.initial[0].value, 4096u);
  EXPECT_FALSE(o.checks);
  EXPECT_EQ(o.mark_delay.count(), 0);
  EXPECT_EQ(o.autoloader_delay.count(), 20);

  // The stall steps that take no number.
  for (auto [text, step] :
       {std::pair{"before-sentinel", Stall::Step::BeforeSentinel},
        std::pair{"sentinel", Stall::Step::Sentinel}, std::pair{"final", Stall::Step::Final}}) {
    auto stall = parse_options(std::string("stall=") + text);
    ASSERT_TRUE(stall.ok()) << text;
    EXPECT_EQ(stall->stall->step, step);
  }

  // Steps that count something (batch, ack) take K before the delay, while final takes only the
  // delay, so its number stays 0; 0x10 is read as 16 microseconds, and a delay of 0 is accepted.
  for (auto [text, step, number, micros] : {
           std::tuple{"slow=batch:3:5000000", Stall::Step::Batch, 3u, 5000000},
           std::tuple{"slow=final:0x10", Stall::Step::Final, 0u, 16},
           std::tuple{"slow=ack:2:0", Stall::Step::Acknowledge, 2u, 0},
       }) {
    auto slow = parse_options(text);
    ASSERT_TRUE(slow.ok()) << text << ": " << slow.error();
    ASSERT_TRUE(slow->slow.has_value()) << text;
    EXPECT_EQ(slow->slow->step.step, step) << text;
    EXPECT_EQ(slow->slow->step.batch, number) << text;
    EXPECT_EQ(slow->slow->delay.count(), micros) << text;
  }
}

TEST(SimOptions, RejectsBadItems) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The error text is pinned word for word. Together these show the rules: a trailing comma and an
  // empty item are refused, stall may appear only once (unlike fail_ioctl), a call stall needs a
  // package, an errno of 0 is refused, refuse_attach counts from 1, offsets must be 4-aligned and
  // below 0x80000, mcu_reply must fit in 32 bits, slow does not take before-sentinel, and
  // microseconds may not be negative.
  for (const Case& c : {
           Case{"speed=fast", "unknown simulator option speed"},
           Case{"checks", "simulator option \"checks\" is not KEY=VALUE"},
           Case{"checks=off,", "simulator options end with a comma"},
           Case{"checks=off,,stall=final", "simulator option \"\" is not KEY=VALUE"},
           Case{"checks=no", "simulator option checks: \"no\" is not on or off"},
           Case{"stall=final,stall=sentinel", "simulator option stall given twice"},
           Case{"stall=batch",
                "simulator option stall: \"batch\" is not batch:K, before-sentinel, "
                "sentinel, final, startup, ack:K, call:NAME:P or command:C:P"},
           Case{"stall=call:scale",
                "simulator option stall: \"call:scale\" is not batch:K, before-sentinel, "
                "sentinel, final, startup, ack:K, call:NAME:P or command:C:P"},
           Case{"stall=call:scale:1", "simulator option stall: a call stall needs package=PATH"},
           Case{"record=", "simulator option record: \"\" is not a path"},
           Case{"package=/nonexistent/app.kiv",
                "simulator option package: /nonexistent/app.kiv: No such file or directory (os "
                "error 2)"},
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
           Case{"slow=batch:1",
                "simulator option slow: \"batch:1\" is not batch:K:US, sentinel:US, final:US, "
                "startup:US or ack:K:US, with US at most one hour"},
           Case{"slow=before-sentinel:5",
                "simulator option slow: \"before-sentinel:5\" is not batch:K:US, sentinel:US, "
                "final:US, startup:US or ack:K:US, with US at most one hour"},
           Case{"mark_us=-1",
                "simulator option mark_us: \"-1\" is not microseconds, at most "
                "one hour"},
       }) {
    auto parsed = parse_options(c.text);
    // ASSERT_FALSE returns at the first text that parses, so error() is only read from a result
    // that failed.
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// package=PATH gives the device the package's host-exchange table; call stalls name a call of
// that table by name or command.
TEST(SimOptions, PackageAndHostExchangeStalls) {
  kiv_testkit::TempDir dir;
  const std::string package = dir.file("app.kiv");
  // The fixture's loadable package is written to a real file, because package= reads the path it
  // is given.
  ASSERT_TRUE(kiv_support::write_file(package, kiv_fixtures::loadable_package()).ok());
  // "stream" names a call in that package's host-exchange table, and 3 is the phase within that
  // call.
  auto parsed = parse_options("package=" + package + ",stall=call:stream:3,record=/tmp/r.txt");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_TRUE(parsed->host_exchange.has_value());
  // The fixture package gives two host calls, with the command word at offset 8.
  EXPECT_EQ(parsed->host_exchange->calls.size(), 2u);
  EXPECT_EQ(parsed->host_exchange->command_offset, 8u);
  EXPECT_EQ(parsed->record_path, "/tmp/r.txt");
  EXPECT_EQ(parsed->stall->step, Stall::Step::Call);
  EXPECT_EQ(parsed->stall->call, "stream");
  EXPECT_EQ(parsed->stall->phase, 3u);

  // `number` is checked against `phase` for Call stalls and against `batch` for the other steps
  // (see the expectation further down).
  struct Case {
    std::string text;
    Stall::Step step;
    uint32_t number;  // the acknowledge or the phase
    std::optional<uint32_t> command;
  } cases[] = {
      {"stall=startup", Stall::Step::Startup, 0, std::nullopt},
      {"stall=ack:4", Stall::Step::Acknowledge, 4, std::nullopt},
      {"package=" + package + ",stall=command:0x2:1", Stall::Step::Call, 1, 2},
  };
  for (const Case& c : cases) {
    auto stall = parse_options(c.text);
    ASSERT_TRUE(stall.ok()) << c.text << ": " << stall.error();
    EXPECT_EQ(stall->stall->step, c.step) << c.text;
    EXPECT_EQ(c.step == Stall::Step::Call ? stall->stall->phase : stall->stall->batch, c.number);
    EXPECT_EQ(stall->stall->command, c.command) << c.text;
  }

  // Names and command numbers that are not in the package's table are refused while parsing, and
  // the error text names what was missing.
  for (auto [text, error] : {
           std::pair{",stall=call:nope:0",
                     "simulator option stall: the package has no host call nope"},
           std::pair{",stall=command:9:0",
                     "simulator option stall: the package has no host call with command 9"},
       }) {
    auto refused = parse_options("package=" + package + text);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error(), error);
  }
  const std::string bad = dir.file("bad.kiv");
  // Three zero bytes do not form a package; only the option and path prefix of the error is
  // pinned, not the reason that follows.
  ASSERT_TRUE(kiv_support::write_file(bad, std::vector<uint8_t>(3, 0)).ok());
  auto refused = parse_options("package=" + bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("simulator option package: " + bad + ": "))
      << refused.error();
}

}  // namespace
