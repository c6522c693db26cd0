// HostSession on the simulated device, brought up through the runtime: arena layout, the startup
// handshake and its failures, ordinary and streaming calls against the device's stand-in
// program, refused calls, and that every path leaves no slot attached once the session is gone.
#include "driver/host_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "runtime/runtime.h"
#include "sim/sim_device.h"
#include "support/log.h"
#include "tests/driver/sim_device_fixture.h"
#include "tests/testkit/log_recorder.h"
#include "tools/device_fixtures.h"

namespace kiv_driver {

// The single steps of a session that its public operations run only in order.
class HostSessionSteps {
 public:
  static DriverResult<void> attach(HostSession& session) { return session.attach(); }
  static DriverResult<void> acknowledge_device(const HostSession& session) {
    return session.acknowledge_device();
  }
  static DriverResult<kiv_package::HostCall> prepare(HostSession& session, std::string_view name,
                                                     std::span<const uint8_t> input) {
    return session.prepare(name, input);
  }
  static const PageMap& pages(const HostSession& session) { return session.pages_; }
  static const HostBuffer& storage(const HostSession& session) { return session.storage_; }
  static std::vector<uint32_t> attached_pages(const HostSession& session) {
    std::vector<uint32_t> indexes;
    for (const BufferAttachment& attachment : session.attachments_) {
      indexes.push_back(attachment.index());
    }
    return indexes;
  }
};

}  // namespace kiv_driver

namespace kiv_driver_test {
namespace {

using kiv_driver::DriverError;
using kiv_driver::HostSession;
using Steps = kiv_driver::HostSessionSteps;
using kiv_package::HostCall;
using kiv_package::HostExchange;
using kiv_package::HostPage;
using kiv_package::HostSlice;
using kiv_runtime::Runtime;

constexpr uint32_t kAcknowledge = 0x3030;
const std::string kStuckAcknowledge = "device timeout: HSP register 0x3030: expected 0, observed 1";

// The device's documented stand-in transform of a call's input into `size` output bytes.
std::vector<uint8_t> transformed(const std::vector<uint8_t>& input, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    out[i] = input.empty() ? static_cast<uint8_t>(i) : input[i % input.size()] ^ 0x5A;
  }
  return out;
}

std::vector<uint8_t> counting(size_t size, uint8_t first = 1) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

HostCall call(std::string name, uint32_t command, uint32_t phases, std::vector<HostSlice> inputs,
              std::vector<HostSlice> outputs) {
  HostCall c;
  c.name = std::move(name);
  c.command = command;
  c.phases = phases;
  c.inputs = std::move(inputs);
  c.outputs = std::move(outputs);
  return c;
}

// Command page 0 (64 bytes, the word at offset 4), data pages 1 and 2 (64 bytes each), attached
// in that order, startup mark 5.
HostExchange table(std::vector<HostCall> calls) {
  HostExchange t;
  t.startup_mark = 5;
  t.command_page = 0;
  t.command_offset = 4;
  t.pages = {{0, 64}, {1, 64}, {2, 64}};
  t.attach_order = {0, 1, 2};
  t.calls = std::move(calls);
  return t;
}

// "mix": input [0,4) and [8,12) (bytes 4..7 go nowhere); output [0,6) and [10,14) (bytes 6..9
// covered by no slice).
HostCall mix() {
  return call("mix", 3, 2, {{1, 0, 0, 4}, {1, 8, 8, 4}}, {{2, 0, 0, 6}, {2, 16, 10, 4}});
}

// A streaming call: inputs a = page 1 [0,8) <- [0,8), b = page 1 [8,16) <- [8,16) and
// c = page 1 [0,8) <- [16,24), sharing a's bytes; one output, page 2 [0,24) -> [0,24).
HostCall streaming(uint32_t phases, std::vector<uint32_t> input_batch_ends) {
  HostCall c = call("s", 9, phases, {{1, 0, 0, 8}, {1, 8, 8, 8}, {1, 0, 16, 8}}, {{2, 0, 0, 24}});
  c.input_batch_ends = std::move(input_batch_ends);
  return c;
}

kiv_sim::SimOptions options(const std::string& text) {
  auto parsed = kiv_sim::parse_options(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.ok() ? std::move(parsed).value() : kiv_sim::SimOptions{};
}

class HostSessionTest : public ::testing::Test {
 protected:
  // A fresh simulated device with `device_options`, brought up through the runtime with a
  // 64-tile application whose host exchange is `hx`, and a session over it (not started).
  // With `stand_in` the device runs its stand-in program for `hx`.
  void bring_up(const HostExchange& hx, kiv_sim::SimOptions device_options = {},
                bool stand_in = true) {
    session.reset();
    runtime.reset();
    if (stand_in) device_options.host_exchange = hx;
    sim = kiv_sim::make_sim_device(std::move(device_options));
    app = application();
    app.host_exchange = hx;
    auto opened = Runtime::open("sim:", kiv_fixtures::configuration_image({}), *sim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    runtime = std::move(opened).value();
    auto loaded = runtime->load(app, kiv_fixtures::bootloader_elf(), hx.startup_mark);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    auto created = runtime->host_session(app);
    ASSERT_TRUE(created.ok()) << created.error().message();
    session.emplace(std::move(created).value());
  }

  void start() {
    auto started = session->start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }

  // Drops the session: nothing may stay registered with the driver.
  void drop_session() {
    session.reset();
    EXPECT_TRUE(sim->record().slots.empty());
  }

  void TearDown() override {
    session.reset();
    runtime.reset();
  }

  static kiv_package::Application application() {
    kiv_package::Application a;
    const size_t blob = a.add_blob(std::vector<uint8_t>(64 * 16, 3));
    for (uint32_t t = 0; t < 64; ++t) {
      kiv_package::TileImage tile;
      tile.physical_tile = t;
      tile.segments.push_back({0x4C010, 16, blob, t * 16u, 16, 0});
      a.tiles.push_back(std::move(tile));
    }
    return a;
  }

  std::vector<uint8_t> page(uint32_t index) const {
    const kiv_driver::HostPageRange range = Steps::pages(*session).at(index);
    const uint8_t* at = Steps::storage(*session).data() + range.offset;
    return {at, at + range.size};
  }
  bool arena_is_zero() const {
    auto bytes = Steps::storage(*session).bytes();
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  }
  size_t acknowledges() const {
    const auto& marks = sim->record().marks;
    return std::count_if(marks.begin(), marks.end(), [](const kiv_sim::MarkWrite& m) {
      return m.register_offset == kAcknowledge && m.value != 0;
    });
  }

  kiv_package::Application app;
  std::unique_ptr<kiv_sim::SimDevice> sim;
  std::unique_ptr<Runtime> runtime;
  std::optional<HostSession> session;
};

class ArenaTest : public OnSimDevice {};

TEST_F(ArenaTest, PagesStartOnSystemPageBoundaries) {
  ASSERT_EQ(::sysconf(_SC_PAGESIZE), 4096);
  open();
  const size_t ioctls = record().ioctls.size();
  HostExchange hx;
  hx.pages = {{4, 100}, {5, 5000}, {6, 1}};
  hx.attach_order = {4, 5, 6};
  auto session = HostSession::create(*device, hx);
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_EQ(Steps::pages(*session).at(4).offset, 0u);
  EXPECT_EQ(Steps::pages(*session).at(5).offset, 4096u);
  EXPECT_EQ(Steps::pages(*session).at(6).offset, 12288u);
  EXPECT_EQ(Steps::pages(*session).at(6).size, 1u);
  EXPECT_EQ(Steps::storage(*session).size(), 12289u);
  EXPECT_EQ(record().ioctls.size(), ioctls);  // nothing sent to the device
  EXPECT_EQ(session->invoke("x", {}).error().message(),
            "invalid device data: host session not attached");

  // No pages: a 1-byte arena, and a session that counts as attached before it is started.
  auto empty = HostSession::create(*device, HostExchange{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Steps::storage(*empty).size(), 1u);
  EXPECT_EQ(empty->invoke("x", {}).error().message(), "invalid device data: unknown host call x");
}

TEST_F(ArenaTest, ArenaThatCannotExistIsRefused) {
  open();
  struct Case {
    std::vector<HostPage> pages;
    std::string error;
  } cases[] = {
      {{{0, UINT64_MAX}, {1, 1}}, "invalid device data: host page arena is too large"},
      {{{0, 4096}, {1, UINT64_MAX - 4095}}, "invalid device data: host page arena is too large"},
      {{{0, uint64_t{1} << 62}},
       "allocate pinned host buffer: Cannot allocate memory (os error 12)"},
  };
  for (const Case& c : cases) {
    HostExchange hx;
    hx.pages = c.pages;
    auto session = HostSession::create(*device, hx);
    ASSERT_FALSE(session.ok()) << c.error;
    EXPECT_EQ(session.error().message(), c.error);
  }
}

// Regression: a page above the driver's 32-bit limit was allocated and zero-filled (gigabytes)
// before attach refused it. Now it takes no memory and attach refuses it at the same point, after
// detaching the pages before it; nothing can copy into it.
TEST_F(ArenaTest, PagesTheDriverCannotTakeGetNoMemory) {
  open();
  for (uint64_t size : {uint64_t{1} << 32, uint64_t{1} << 33}) {
    HostExchange hx;
    hx.pages = {{0, 64}, {1, size}, {2, 64}};
    hx.attach_order = {0, 1, 2};
    hx.calls = {call("c", 1, 1, {{1, 0, 0, 16}}, {})};
    auto session = HostSession::create(*device, hx);
    ASSERT_TRUE(session.ok()) << session.error().message();
    ASSERT_LT(Steps::storage(*session).size(), 1u << 20) << size;
    EXPECT_EQ(Steps::pages(*session).at(2).offset, 4096u);
    auto attached = Steps::attach(*session);
    ASSERT_FALSE(attached.ok());
    EXPECT_EQ(attached.error().message(), "invalid device data: host buffer too large");
    EXPECT_TRUE(Steps::attached_pages(*session).empty());
    EXPECT_TRUE(record().slots.empty());
    EXPECT_EQ(Steps::prepare(*session, "c", std::vector<uint8_t>(16)).error().message(),
              "invalid device data: host page 1 has no memory");
  }
}

// A missing page in the attach order ends attach at once; the pages before it stay attached
// until the session is dropped.
TEST_F(ArenaTest, AttachOfAMissingPageKeepsTheEarlierOnes) {
  open();
  HostExchange hx;
  hx.pages = {{0, 64}};
  hx.attach_order = {0, 9};
  {
    auto session = HostSession::create(*device, hx);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(Steps::attach(*session).error().message(),
              "invalid device data: missing host page 9");
    EXPECT_EQ(record().slots.size(), 1u);
    EXPECT_EQ(Steps::attached_pages(*session).size(), 1u);
  }
  EXPECT_TRUE(record().slots.empty());
}

TEST_F(HostSessionTest, StartRegistersThePagesAndLogs) {
  ASSERT_NO_FATAL_FAILURE(bring_up(table({mix()})));
  kiv_support::log::ScopedRecorder recorder(kiv_support::log::LevelFilter::Info);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(sim->record().slots.size(), 3u);
  EXPECT_TRUE(sim->record().session_started);
  EXPECT_EQ(Steps::attached_pages(*session), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(sim->record().violations.empty()) << sim->record().violations.front();
  std::vector<std::string> messages;
  for (const auto& event : recorder.events()) {
    if (event.target == "kiv_driver") messages.push_back(event.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"starting host exchange session",
                                                "attaching host exchange pages",
                                                "host exchange session started"}));
  EXPECT_EQ(recorder.with_message("starting host exchange session")[0].field("startup_mark"), "5");
  EXPECT_EQ(recorder.with_message("attaching host exchange pages")[0].field("pages"), "3");
  drop_session();
}

// The loader's transport is the first attach request, so the third page is the fourth.
TEST_F(HostSessionTest, RefusedAttachDetachesInReverseOrder) {
  ASSERT_NO_FATAL_FAILURE(bring_up(table({mix()}), options("refuse_attach=4")));
  const size_t before = sim->record().ioctls.size();
  auto started = session->start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), DriverError::Kind::Io);
  EXPECT_EQ(started.error().message(), "attach host buffer: Cannot allocate memory (os error 12)");
  const auto& ioctls = sim->record().ioctls;
  std::vector<std::string> names = kiv_sim::inspect(*sim).ioctl_names();
  names.erase(names.begin(), names.begin() + static_cast<long>(before));
  EXPECT_EQ(names, (std::vector<std::string>{"detach-all", "attach-buffer", "attach-buffer",
                                             "attach-buffer", "detach-buffer", "detach-buffer"}));
  EXPECT_EQ(ioctls[ioctls.size() - 2].argument, 1u);  // second page first
  EXPECT_EQ(ioctls[ioctls.size() - 1].argument, 0u);
  EXPECT_TRUE(sim->record().slots.empty());
  EXPECT_EQ(acknowledges(), 0u);
  EXPECT_EQ(session->invoke("mix", counting(12)).error().message(),
            "invalid device data: host session not attached");
  drop_session();
}

TEST_F(HostSessionTest, StartupTimeouts) {
  struct Case {
    const char* options;
    bool busy;                 // the acknowledge register holds 1 before the session starts
    uint32_t attach_requests;  // the loader's transport is the first
  } cases[] = {
      {"stall=startup", false, 4},  // the device never clears the acknowledge after the attach
      {"", true, 1},                // the device never reads idle: no page is attached
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(bring_up(table({mix()}), options(c.options)));
    if (c.busy) {
      ASSERT_TRUE(runtime->device().write_sync_mark(kAcknowledge, 1).ok());
    }
    auto started = session->start();
    ASSERT_FALSE(started.ok()) << c.options;
    EXPECT_EQ(started.error().kind(), DriverError::Kind::Timeout);
    EXPECT_EQ(started.error().message(), kStuckAcknowledge) << c.options;
    EXPECT_EQ(sim->record().attach_requests, c.attach_requests) << c.options;
    drop_session();
  }
}

// With the stand-in program the output is the transform of the input as the pages carry it
// (bytes 4..7 never reach a page, so they count as 0); on plain "sim:" the device leaves the
// pages alone and the output is the host's poison. Uncovered output bytes read 0 either way.
TEST_F(HostSessionTest, OrdinaryCall) {
  const std::vector<uint8_t> input = counting(12);
  std::vector<uint8_t> seen = input;
  std::fill(seen.begin() + 4, seen.begin() + 8, 0);
  std::vector<uint8_t> program = transformed(seen, 14);
  std::fill(program.begin() + 6, program.begin() + 10, 0);
  const std::vector<uint8_t> poison = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0,
                                       0,    0,    0,    0xA5, 0xA5, 0xA5, 0xA5};
  struct Case {
    bool stand_in;
    const std::vector<uint8_t>& output;
    uint32_t host_calls;
  } cases[] = {{true, program, 1}, {false, poison, 0}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(bring_up(table({mix()}), {}, c.stand_in));
    ASSERT_NO_FATAL_FAILURE(start());
    kiv_support::log::ScopedRecorder recorder(kiv_support::log::LevelFilter::Info);
    auto output = session->invoke("mix", input);
    ASSERT_TRUE(output.ok()) << output.error().message();
    EXPECT_EQ(*output, c.output) << c.stand_in;
    EXPECT_EQ(page(0)[4], 3);  // the command word
    EXPECT_EQ(sim->record().phases, 2u);
    EXPECT_EQ(sim->record().host_calls, c.host_calls);
    EXPECT_TRUE(sim->record().violations.empty()) << sim->record().violations.front();
    auto invoking = recorder.with_message("invoking host exchange call");
    ASSERT_EQ(invoking.size(), 1u);
    EXPECT_EQ(invoking[0].field("call"), "\"mix\"");
    EXPECT_EQ(invoking[0].field("command"), "3");
    EXPECT_EQ(invoking[0].field("phases"), "2");
    auto completed = recorder.with_message("host exchange call completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].field("output_bytes"), "14");
    // Again with the input's memory reused for the output image: the input's bytes under
    // output bytes 6..9, which no slice covers, must not show through.
    auto owned = kiv_driver::HostData::zeroed(input.size());
    ASSERT_TRUE(owned.ok());
    std::copy(input.begin(), input.end(), owned->begin());
    auto reused = session->invoke_reusing_input("mix", std::move(owned).value());
    ASSERT_TRUE(reused.ok()) << reused.error().message();
    EXPECT_EQ(*reused, c.output) << c.stand_in;
    drop_session();
  }
}

TEST_F(HostSessionTest, CallWithoutPhasesDoesNoHandshake) {
  ASSERT_NO_FATAL_FAILURE(bring_up(table({call("quiet", 4, 0, {}, {{2, 0, 0, 3}})})));
  ASSERT_NO_FATAL_FAILURE(start());
  const size_t before = acknowledges();
  auto output = session->invoke("quiet", {});
  ASSERT_TRUE(output.ok()) << output.error().message();
  EXPECT_EQ(*output, (std::vector<uint8_t>{0xA5, 0xA5, 0xA5}));
  EXPECT_EQ(acknowledges(), before);
  drop_session();
}

TEST_F(HostSessionTest, StalledPhaseNamesTheCallAndPhase) {
  const HostExchange hx = table({call("triple", 6, 3, {}, {{2, 0, 0, 4}})});
  kiv_sim::Stall by_name{kiv_sim::Stall::Step::Call, 0, "triple", std::nullopt, 1};
  kiv_sim::Stall by_command{kiv_sim::Stall::Step::Call, 0, "", 6, 1};
  struct Case {
    const char* label;
    kiv_sim::SimOptions options;
    bool stand_in;
  } cases[] = {
      {"second acknowledge", options("stall=ack:1"), false},
      {"by name", {}, true},
      {"by command", {}, true},
  };
  cases[1].options.stall = by_name;
  cases[2].options.stall = by_command;
  for (Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(bring_up(hx, std::move(c.options), c.stand_in));
    ASSERT_NO_FATAL_FAILURE(start());
    auto output = session->invoke("triple", {});
    ASSERT_FALSE(output.ok()) << c.label;
    EXPECT_EQ(output.error().kind(), DriverError::Kind::Timeout);
    EXPECT_EQ(output.error().text(), "host call triple phase 1/3: " + kStuckAcknowledge) << c.label;
    EXPECT_EQ(sim->record().phases, 1u) << c.label;
    EXPECT_EQ(acknowledges(), 3u) << c.label;  // startup, phase 0, phase 1
    drop_session();
  }
}

// Refused calls fail before any page or register is touched.
TEST_F(HostSessionTest, RefusedCallsTouchNothing) {
  HostCall huge = call("huge", 7, 1, {{1, 0, 0, 4}}, {{2, 0, UINT64_MAX - 1, 4}});
  // Regression: an output image larger than the machine was refused only after the device had
  // run the call.
  HostCall vast = call("vast", 8, 1, {{1, 0, 0, 4}}, {{2, 0, uint64_t{1} << 50, 4}});
  ASSERT_NO_FATAL_FAILURE(bring_up(table({mix(), streaming(7, {2, 3}), huge, vast})));
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    size_t input;
    std::string error;
  } cases[] = {
      {"nope", 12, "invalid device data: unknown host call nope"},
      {"mix", 11, "invalid device data: mix expects 12 bytes"},
      {"mix", 13, "invalid device data: mix expects 12 bytes"},
      {"s", 23, "invalid device data: s expects 24 bytes"},
      {"huge", 4, "invalid device data: huge has a slice beyond the addressable host data"},
      {"vast", 4, "invalid device data: vast output of 1125899906842628 bytes cannot be allocated"},
      {"vast", 5, "invalid device data: vast expects 4 bytes"},
  };
  const size_t marks = sim->record().marks.size();
  for (const Case& c : cases) {
    auto output = session->invoke(c.name, counting(c.input));
    ASSERT_FALSE(output.ok()) << c.name;
    EXPECT_EQ(output.error().message(), c.error);
    EXPECT_TRUE(arena_is_zero()) << c.name;
    EXPECT_EQ(sim->record().marks.size(), marks) << c.name;
  }
  drop_session();
}

// The streaming schedule with I input batches and one output batch: input batch k at phase 2k,
// the output captured at phase 2(I + 1) when the call has that phase, else after the last one.
// A batch copied early or late, or an output captured before the device wrote it, changes the
// bytes the device computes from or the host reads back. On plain "sim:" the output slice, never
// poisoned on this path and never written, reads 0.
TEST_F(HostSessionTest, StreamingSchedules) {
  const std::vector<uint8_t> input = counting(24, 0x10);
  const std::vector<uint8_t> program = transformed(input, 24);
  const std::vector<uint8_t> zeros(24, 0);
  struct Case {
    const char* label;
    HostCall call;
    bool stand_in;
    const std::vector<uint8_t>& output;
  } cases[] = {
      {"7 phases", streaming(7, {2, 3}), true, program},
      {"5 phases", streaming(5, {2, 3}), true, program},
      {"each input its own batch", streaming(9, {}), true, program},
      {"plain device", streaming(7, {2, 3}), false, zeros},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(bring_up(table({c.call}), {}, c.stand_in));
    ASSERT_NO_FATAL_FAILURE(start());
    kiv_support::log::ScopedRecorder recorder(kiv_support::log::LevelFilter::Info);
    auto output = session->invoke("s", input);
    ASSERT_TRUE(output.ok()) << c.label << ": " << output.error().message();
    EXPECT_EQ(*output, c.output) << c.label;
    EXPECT_EQ(sim->record().phases, c.call.phases) << c.label;
    EXPECT_TRUE(sim->record().violations.empty()) << c.label;
    auto invoking = recorder.with_message("invoking streaming host exchange call");
    ASSERT_EQ(invoking.size(), 1u) << c.label;
    EXPECT_EQ(invoking[0].field("call"), "\"s\"");
    EXPECT_EQ(invoking[0].field("command"), "9");
    EXPECT_EQ(invoking[0].field("phases"), std::to_string(c.call.phases));
    EXPECT_TRUE(recorder.with_message("host exchange call completed").empty()) << c.label;
    // Again with the input's memory becoming the output image after the last input batch
    // (during the phases, or after them when the call has too few to capture anything).
    auto owned = kiv_driver::HostData::zeroed(input.size());
    ASSERT_TRUE(owned.ok());
    std::copy(input.begin(), input.end(), owned->begin());
    auto reused = session->invoke_reusing_input("s", std::move(owned).value());
    ASSERT_TRUE(reused.ok()) << c.label << ": " << reused.error().message();
    EXPECT_EQ(*reused, c.output) << c.label;
    drop_session();
  }
}

// Regression: an output image left by a failed streaming call was taken by the next ordinary
// call's collect, which gathered that call's slices into it (a wrong size, and writes past its
// end when the ordinary output is larger). Here the device clears the stalled acknowledge late,
// after the host gave up, so the next call can run.
TEST_F(HostSessionTest, FailedStreamingCallLeavesNothingForTheNextCall) {
  ASSERT_NO_FATAL_FAILURE(
      bring_up(table({mix(), streaming(7, {2, 3})}), options("stall=ack:2"), false));
  ASSERT_NO_FATAL_FAILURE(start());
  auto streamed = session->invoke("s", counting(24));
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().text(), "host call s phase 2/7: " + kStuckAcknowledge);
  kiv_sim::inspect(*sim).preset_register(kAcknowledge, 0);
  auto output = session->invoke("mix", counting(12));
  ASSERT_TRUE(output.ok()) << output.error().message();
  EXPECT_EQ(*output, (std::vector<uint8_t>{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0, 0, 0, 0, 0xA5,
                                           0xA5, 0xA5, 0xA5}));
  drop_session();
}

// The device checks the session against its own table and the order of marks; a fault is a
// violation, and the acknowledge concerned stays set.
TEST_F(HostSessionTest, DeviceChecksTheSession) {
  HostExchange bigger_page = table({mix()});
  bigger_page.pages[1].size = 128;
  HostExchange extra_page = table({mix()});
  extra_page.pages.push_back({3, 64});
  extra_page.attach_order.push_back(3);
  HostExchange other_command = table({mix()});
  other_command.calls[0].command = 30;
  struct Case {
    const char* label;
    HostExchange device_table;
    std::function<kiv_driver::DriverResult<void>(HostSession&, const kiv_driver::Device&)> run;
    std::string violation;
  } cases[] = {
      {"page size", bigger_page, [](HostSession& s, const auto&) { return s.start(); },
       "host page 1 attached with 64 bytes, expected 128"},
      {"page never attached", extra_page, [](HostSession& s, const auto&) { return s.start(); },
       "host exchange started without page 3 attached"},
      {"command word", other_command,
       [](HostSession& s, const auto&) -> kiv_driver::DriverResult<void> {
         KIV_TRY_VOID(s.start());
         KIV_TRY_VOID(s.invoke("mix", counting(12)));
         return {};
       },
       "command word 3 names no host call"},
      {"acknowledge before the host mark", table({mix()}),
       [](HostSession& s, const kiv_driver::Device& d) -> kiv_driver::DriverResult<void> {
         KIV_TRY_VOID(Steps::acknowledge_device(s));
         return d.wait_mark(kAcknowledge, 0, std::chrono::seconds(10));
       },
       "acknowledge before the host mark requested a host-exchange session"},
      {"host mark other than 1", table({mix()}),
       [](HostSession&, const kiv_driver::Device& d) -> kiv_driver::DriverResult<void> {
         KIV_TRY_VOID(d.set_mark(2));
         return d.wait_mark(0x302C, 0, std::chrono::seconds(10));
       },
       "host mark 2 while the application runs, expected 1"},
  };
  for (Case& c : cases) {
    kiv_sim::SimOptions device_options;
    device_options.host_exchange = c.device_table;
    ASSERT_NO_FATAL_FAILURE(bring_up(table({mix()}), std::move(device_options), false));
    auto result = c.run(*session, runtime->device());
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error().kind(), DriverError::Kind::Timeout) << c.label;
    EXPECT_EQ(sim->record().violations, std::vector<std::string>{c.violation}) << c.label;
    drop_session();
  }
}

}  // namespace
}  // namespace kiv_driver_test
