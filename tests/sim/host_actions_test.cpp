// Wrong host actions fed straight to the simulated device by a scripted host, without the driver
// client. The script is the whole protocol written out with literal values: open and attach,
// initialisation, the HSP clear of a configuration replay, the bootloader install, one batch of
// 64 tiles, the execute sentinel, the final mark, the loader's release, the host-exchange
// startup, one call and the release of the session and the node. Each case changes one action;
// the device must record that action as its first violation, and where the device can answer
// the action (a request it refuses, a mark it does not clear) the host must see it fail. Faults
// of the release order leave the device nothing to refuse: they are only recorded.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_device.h"
#include "tests/sim/sim_testing.h"

namespace {

using namespace std::chrono_literals;

// Offsets into the mapped window that the script reads and writes; kHostMark and kAcknowledge are
// the two marks the host sets with a flush read and then polls until their low 16 bits read 0.
constexpr uint32_t kCcsr = 0x2000;
constexpr uint32_t kControl = 0x2068;
constexpr uint32_t kDescriptor = 0x206C;
constexpr uint32_t kData = 0x2070;
constexpr uint32_t kHostMark = 0x302C;
constexpr uint32_t kAcknowledge = 0x3030;
constexpr uint32_t kEnable = 0x3044;
// Size of the transport attached as slot 0, and also the range the sentinel fills with 0xFF; the
// 64 framed tiles end at 0x1000 + 64 * 17 * 1024 = 0x111000, well inside it.
constexpr size_t kTransportBytes = 0x2842000;
// Each descriptor entry points at this many 1024-byte frames, so the frames of entry i start at
// 0x1000 + i * 0x4400.
constexpr uint32_t kFrames = 17;  // an image of 0x4134 bytes
// The table announces this value, the final mark step writes it, and the passing test expects the
// record's final_mark to equal it.
constexpr uint32_t kStartupMark = 5;
constexpr uint32_t kCommand = 7;

// Register offset of exchange block i: blocks 0..7 run from 0x5404 in steps of 0x400, and blocks
// 8..15 from 0x1B804. For example, block(1) is 0x5804, block(8) is 0x1B804 and block(15) is
// 0x1D404.
uint32_t block(uint32_t i) {
  return i < 8 ? 0x5404 + 0x400 * i : 0x1B804 + 0x400 * (i - 8);
}

// Stores the value least significant byte first: 0x08000000 becomes the bytes 00 00 00 08.
void put32(uint8_t* at, uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
}

// The package's tiles in its order: a permutation of 100..163.
uint32_t package_tile(uint32_t position) {
  // Because 37 is odd, multiplying by it modulo 64 is a bijection on 0..63, so every tile 100..163
  // appears exactly once. Position 0 gives 100 and position 1 gives 137.
  return 100 + (position * 37) % 64;
}

// Page 0 (the command word at offset 4) and page 1, 64 bytes each, attached in that order; one
// call of two phases reads 8 bytes at page 1 offset 0 and writes 8 at offset 16.
kiv_package::HostExchange table() {
  kiv_package::HostExchange t;
  t.startup_mark = kStartupMark;
  t.command_page = 0;
  t.command_offset = 4;
  t.pages = {{0, 64}, {1, 64}};
  t.attach_order = {0, 1};
  kiv_package::HostCall call;
  call.name = "echo";
  call.command = kCommand;
  // run_call's default of two phases must match this count. A call with one phase leaves the
  // device waiting and is recorded at the detach.
  call.phases = 2;
  call.inputs = {{1, 0, 0, 8}};
  call.outputs = {{1, 16, 0, 8}};
  t.calls = {call};
  return t;
}

// Anonymous memory the host registers with the driver.
struct Mapping {
  // If mmap fails, data stays null and release() does nothing. The madvise result is ignored
  // because huge pages are only advice to the kernel.
  explicit Mapping(size_t n) : size(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      (void)::madvise(p, n, MADV_HUGEPAGE);
      data = static_cast<uint8_t*>(p);
    }
  }
  ~Mapping() { release(); }
  // Copying is deleted so that two objects never unmap the same range.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  // Can be called more than once: the "unmap transport" step calls it early, and the destructor
  // then finds data null.
  void release() {
    if (data != nullptr) ::munmap(data, size);
    data = nullptr;
  }
  uint8_t* data = nullptr;
  size_t size;
};

// How the host waits for a mark to clear: the part of the register it compares with 0, the
// sleep between reads (none: it reads again at once) and its budget.
struct Wait {
  // The default mask compares only the low half of the register. The cases with ~0u show the
  // device answering 0x10000 or 0x30000 with the mark already clear.
  uint32_t mask = 0xFFFF;
  std::optional<std::chrono::microseconds> sleep = 100us;
  std::chrono::milliseconds budget = 10s;
};

// The scripted host: it holds the device, the node descriptor, the window, the transport and page
// memory, and the list of failures that stops the script.
struct Host {
  explicit Host(kiv_sim::SimDevice& device) : sim(device) {}

  // run() checks this list before each step, so the first failure ends the script.
  void fail(std::string what) { failures.push_back(std::move(what)); }
  void write(uint32_t offset, uint32_t value) { sim.store32(window, offset, value); }
  uint32_t read(uint32_t offset) { return sim.load32(window, offset); }
  // Opens the node and maps `length` bytes of its window.
  void open(size_t length) {
    auto node = sim.open_node("sim:");
    // Returning fail() leaves fd or window unset; the remaining steps never run because the list
    // is no longer empty.
    if (!node) return fail("open");
    fd = *node;
    auto mapped = sim.map_window(fd, length);
    if (!mapped) return fail("map");
    window = *mapped;
  }
  void request(unsigned long number, uintptr_t argument) {
    // Any result that is not ok becomes a failure naming the request number in hex. This is how a
    // refusal by the device reaches the host.
    if (!sim.ioctl(fd, number, argument).ok()) fail(fmt::format("request {:#x} refused", number));
  }
  void request(unsigned long number, const void* record) {
    request(number, reinterpret_cast<uintptr_t>(record));
  }
  // Because the result is ignored, faults in the release order show only in the device's record
  // and never as host failures.
  void detach(uint32_t slot) { (void)sim.ioctl(fd, 0xC008ED0C, slot); }  // result ignored
  // A 16-byte record: two 32-bit words for slot and size, then the 64-bit address. The request
  // receives a pointer to it.
  void attach(uint32_t slot, uint32_t size, const void* address) {
    struct {
      uint32_t index, size;
      uint64_t address;
    } record{slot, size, reinterpret_cast<uintptr_t>(address)};
    request(0xC008ED0B, &record);
  }
  void mcu(std::array<uint32_t, 5> words) {
    // The reply starts zeroed. If the request is refused, the upper half of reply[0] stays 0 and a
    // second failure is added after the refusal.
    std::array<uint32_t, 5> reply{};
    struct {
      uint64_t sent, received;
    } record{reinterpret_cast<uintptr_t>(words.data()), reinterpret_cast<uintptr_t>(reply.data())};
    request(0xC008ED1F, &record);
    if ((reply[0] & 0xFFFF0000) != 0x40780000) fail("MCU reset answered wrongly");
  }
  void mark(uint32_t offset, uint32_t value) {
    // The read of the same register right after the write is the flush read the device demands for
    // HSP registers.
    write(offset, value);
    read(offset);
  }
  void wait(uint32_t offset, const Wait& how = {}) {
    // The deadline is taken from sim.now() and the sleeps go through sim.sleep_for, so the budget
    // is counted on the device's clock. With no sleep set, the loop reads again at once.
    const auto deadline = sim.now() + how.budget;
    while ((read(offset) & how.mask) != 0) {
      if (sim.now() >= deadline) return fail(fmt::format("{:#x} did not clear", offset));
      if (how.sleep) sim.sleep_for(*how.sleep);
    }
  }
  // Treats bit 0x100 of the control register as busy and polls it every 100 us for up to 2 s.
  void wait_autoloader() {
    const auto deadline = sim.now() + 2s;
    while ((read(kControl) & 0x100) != 0) {
      if (sim.now() >= deadline) return fail("autoloader busy");
      sim.sleep_for(100us);
    }
  }
  // Zeroes the transport and frames the package's 64 tiles into it, descriptor entry i holding
  // `tiles[i]`.
  void fill_batch(const std::array<uint32_t, 64>& tiles) {
    // Zeroing first leaves every byte outside the descriptors and frames at 0. Each 8-byte
    // descriptor holds the frame offset, then the frame count. For example, entry 1 is {0x5400,
    // 17}.
    std::memset(transport.data, 0, transport.size);
    for (uint32_t i = 0; i < 64; ++i) {
      const uint32_t at = 0x1000 + i * kFrames * 1024;
      put32(transport.data + 8 * i, at);
      put32(transport.data + 8 * i + 4, kFrames);
      for (uint32_t f = 0; f < kFrames; ++f) {
        // Each frame carries its index, the tile, 0x08000000 in word 2 only on frame 16, 992 bytes
        // of the tile's low byte, and a 16-byte tail of 0xFF.
        uint8_t* frame = transport.data + at + f * 1024;
        put32(frame, f);
        put32(frame + 4, tiles[i]);
        put32(frame + 8, f + 1 == kFrames ? 0x08000000 : 0);
        std::memset(frame + 16, static_cast<int>(tiles[i]), 992);
        std::memset(frame + 1008, 0xFF, 16);
      }
    }
  }

  kiv_sim::SimDevice& sim;
  // Stays -1 when open() fails.
  int fd = -1;
  volatile uint32_t* window = nullptr;
  // Written by park_blocks and written back by restore_blocks, so the park step must run before
  // the restore.
  uint32_t saved_ccsr = 0;
  // Allocated when the Host is built, so the script's steps only fill, attach and release it.
  Mapping transport{kTransportBytes};
  Mapping pages{2 * 4096};  // page 0 at 0, page 1 at 4096
  std::vector<std::string> failures;
};

// The same sequence run() gives the device as tile_order. The cases swap or repeat entries of it
// to break that order.
std::array<uint32_t, 64> package_batch() {
  std::array<uint32_t, 64> tiles;
  for (uint32_t i = 0; i < 64; ++i) tiles[i] = package_tile(i);
  return tiles;
}

using Action = std::function<void(Host&)>;
struct Step {
  // The key used by find() when an edit locates the step.
  std::string name;
  Action run;
};
using Script = std::vector<Step>;

// Saves the CCSR, writes 0x7FFFFFA to all 16 blocks, clears bits 0x402 and flushes with a read.
// Each flag drops one part for its own case. For example, a CCSR of 0x10c07 is written back as
// 0x10805.
void park_blocks(Host& h, bool blocks, bool clear_ccsr, bool flush) {
  h.saved_ccsr = h.read(kCcsr);
  for (uint32_t i = 0; blocks && i < 16; ++i) h.write(block(i), 0x7FFFFFA);
  h.write(kCcsr, clear_ccsr ? h.saved_ccsr & ~0x402u : h.saved_ccsr);
  if (flush) h.read(kCcsr);
}

void restore_blocks(Host& h, bool ccsr, bool flush) {
  // Blocks 0..7 get 0x2 and blocks 8..15 get 0x20820A. The CCSR write and the flush read are
  // optional so that the release cases can omit each one.
  for (uint32_t i = 0; i < 16; ++i) h.write(block(i), i < 8 ? 0x2 : 0x20820A);
  if (ccsr) h.write(kCcsr, h.saved_ccsr);
  if (flush) h.read(kCcsr);
}

void submit_batch(Host& h, const std::array<uint32_t, 64>& tiles, uint32_t mark = 1,
                  const Wait& wait = {}) {
  // The tiles are framed before the mark. The mark and the wait can be varied so that cases can
  // change the mark value or the polling.
  h.fill_batch(tiles);
  h.mark(kHostMark, mark);
  h.wait(kHostMark, wait);
}

void attach_page(Host& h, uint32_t page, uint32_t size = 64) {
  // Every attach of a page is preceded by its own write of the exchange enable. Page p lies at
  // byte 4096 * p of the page memory.
  h.write(kEnable, 0x800);
  h.attach(page, size, h.pages.data + 4096 * page);
}

// The input, the poisoned output slice, the command word, then each phase: wait, acknowledge,
// wait.
struct Call {
  // The defaults reproduce the correct call. Each case changes one field.
  uint32_t command = kCommand;
  bool poison = true;
  uint32_t phases = 2;
  uint32_t acknowledge = 1;
  Wait wait = {};
};

void run_call(Host& h, const Call& call = {}) {
  uint8_t* page1 = h.pages.data + 4096;
  // Input bytes 1..8 go into page 1 at offsets 0..7. Poisoning fills the 8-byte output slice at
  // offset 16 with 0xA5.
  for (int i = 0; i < 8; ++i) page1[i] = static_cast<uint8_t>(i + 1);
  if (call.poison) std::memset(page1 + 16, 0xA5, 8);
  // The command word goes to page 0 offset 4, the command_page and command_offset of table().
  put32(h.pages.data + 4, call.command);
  // Each phase first waits for the acknowledge to clear, then writes it with a flush read and
  // waits again. Phases stop once any failure is recorded.
  for (uint32_t p = 0; p < call.phases && h.failures.empty(); ++p) {
    h.wait(kAcknowledge);
    h.mark(kAcknowledge, call.acknowledge);
    h.wait(kAcknowledge, call.wait);
  }
  if (!h.failures.empty()) return;
  for (int i = 0; i < 8; ++i) {
    // Output byte i must equal (i + 1) ^ 0x5A. For example, byte 0 must hold 0x5B and byte 7 must
    // hold 0x52.
    if (page1[16 + i] != ((i + 1) ^ 0x5A)) return h.fail("call output");
  }
}

Script protocol() {
  return {
      {"open", [](Host& h) { h.open(0x80000); }},
      {"attach KIV", [](Host& h) { h.request(0xC008ED0A, uintptr_t{0}); }},
      {"set KIV ID", [](Host& h) { h.request(0xC008ED0E, uintptr_t{0}); }},
      {"stop monitoring", [](Host& h) { h.request(0x0000ED22, uintptr_t{0}); }},
      {"MCU reset",
       [](Host& h) {
         h.mcu({0x4078020E, 0, 0, 0, 0});
       }},
      {"start monitoring", [](Host& h) { h.request(0x0000ED23, uintptr_t{0}); }},
      {"accumulate errors", [](Host& h) { h.request(0x0000ED24, uintptr_t{0}); }},
      {"notify reset", [](Host& h) { h.request(0x4004ED2D, uintptr_t{0}); }},
      {"secondary ID",
       [](Host& h) {
         const uint32_t record[2] = {0, 0};
         h.request(0x4008ED2F, record);
       }},
      {"clear marks",
       [](Host& h) {
         for (uint32_t offset : {kHostMark, kAcknowledge}) {
           // Both marks are zeroed and flushed before the bootloader is loaded.
           h.write(offset, 0);
           h.read(offset);
         }
       }},
      {"stream bootloader",
       [](Host& h) {
         h.write(kControl, 0);
         for (uint32_t k = 0; k < 256; ++k) {
           h.write(kData, 0xB0000000 + k);
           // Reads the control register after words 31, 63, ..., 255, eight reads in all. Without
           // them, the device records word 32 as posted without a read.
           if (k % 32 == 31) h.read(kControl);
         }
       }},
      {"load descriptor area",
       [](Host& h) {
         // Changing the descriptor to 0x2000800 is recorded as a load of another size.
         h.write(kDescriptor, 0x2000400);
         h.write(kControl, 0x10013F);
         h.wait_autoloader();
       }},
      {"install into tiles",
       [](Host& h) {
         h.write(kDescriptor, 0x209C001);
         // 63 << 9 | 0x13F is 0x7F3F. The case using 31 in this field is recorded as 32 tiles, so
         // the field holds the tile count minus one.
         h.write(kControl, 63 << 9 | 0x13F);
         h.wait_autoloader();
       }},
      {"exchange enable after install", [](Host& h) { h.write(kEnable, 0x800); }},
      {"attach transport", [](Host& h) { h.attach(0, kTransportBytes, h.transport.data); }},
      {"park exchange blocks", [](Host& h) { park_blocks(h, true, true, true); }},
      {"restore primary blocks",
       [](Host& h) {
         for (uint32_t i = 0; i < 8; ++i) h.write(block(i), 0x2);
       }},
      {"batch 0", [](Host& h) { submit_batch(h, package_batch()); }},
      {"sentinel",
       [](Host& h) {
         // Overwrites every byte of the transport, descriptors included, then waits for the batch
         // mark to clear before writing mark 1 again.
         std::memset(h.transport.data, 0xFF, h.transport.size);
         h.wait(kHostMark);
         h.mark(kHostMark, 1);
         h.wait(kHostMark);
       }},
      {"final mark",
       [](Host& h) {
         h.mark(kHostMark, kStartupMark);
         h.wait(kHostMark);
       }},
      {"restore all blocks", [](Host& h) { restore_blocks(h, true, true); }},
      {"detach transport", [](Host& h) { h.detach(0); }},
      {"unmap transport", [](Host& h) { h.transport.release(); }},
      {"exchange enable at startup", [](Host& h) { h.write(kEnable, 0x800); }},
      {"request session",
       [](Host& h) {
         // Mark 1 on the host mark requests the session, and the host waits for the acknowledge
         // register to clear in answer.
         h.mark(kHostMark, 1);
         h.wait(kAcknowledge);
       }},
      {"detach all", [](Host& h) { h.request(0x0000ED12, uintptr_t{0}); }},
      {"attach page 0", [](Host& h) { attach_page(h, 0); }},
      {"attach page 1", [](Host& h) { attach_page(h, 1); }},
      {"startup acknowledge",
       [](Host& h) {
         h.mark(kAcknowledge, 1);
         h.wait(kAcknowledge);
       }},
      {"call", [](Host& h) { run_call(h); }},
      {"detach page 1", [](Host& h) { h.detach(1); }},
      {"detach page 0", [](Host& h) { h.detach(0); }},
      {"unmap window", [](Host& h) { h.sim.unmap_window(h.window, 0x80000); }},
      {"close", [](Host& h) { h.sim.close_node(h.fd); }},
  };
}

using Edit = std::function<void(Script&)>;

// Returns the first step with that name; a missing name is reported as a test failure.
Script::iterator find(Script& script, const std::string& name) {
  auto at =
      std::find_if(script.begin(), script.end(), [&](const Step& s) { return s.name == name; });
  if (at == script.end()) ADD_FAILURE() << "no step " << name;
  return at;
}
Edit without(std::string name) {
  return [=](Script& s) { s.erase(find(s, name)); };
}
Edit replaced(std::string name, Action action) {
  return [=](Script& s) { find(s, name)->run = action; };
}
Edit swapped(std::string a, std::string b) {
  // Swaps whole steps, names included, so later lookups still find each step by its name.
  return [=](Script& s) { std::iter_swap(find(s, a), find(s, b)); };
}
Edit added_after(std::string name, Action action) {
  // The inserted step is named "added", so a later edit cannot target it by its action's name.
  return [=](Script& s) { s.insert(find(s, name) + 1, Step{"added", action}); };
}

struct Outcome {
  std::vector<std::string> violations;
  std::vector<std::string> failures;
  kiv_sim::SimRecord record;
  std::chrono::microseconds elapsed{0};
};

// Each run builds a fresh device, so no state carries over between cases.
Outcome run(const Edit& edit, const std::string& slow = "") {
  kiv_sim::SimOptions options;
  if (!slow.empty()) {
    // slow uses the option string syntax STEP:US, for example "batch:0:5000000", and only its slow
    // field is taken.
    auto parsed = kiv_sim::parse_options("slow=" + slow);
    if (!parsed) ADD_FAILURE() << parsed.error();
    options.slow = parsed->slow;
  }
  options.host_exchange = table();
  options.tile_order.emplace();
  for (uint32_t i = 0; i < 64; ++i) options.tile_order->push_back(package_tile(i));
  kiv_sim::SimDevice sim(std::move(options));
  Host host(sim);
  Script script = protocol();
  // An empty edit, as passed by the passing tests, runs the script unchanged.
  if (edit) edit(script);
  // Like the driver, the host stops at its first failure.
  for (const Step& step : script) {
    if (!host.failures.empty()) break;
    step.run(host);
  }
  // Violations are the device's own record; failures are what the host saw. A case compares the
  // first violation and only whether any failures occurred.
  return {sim.record().violations, host.failures, sim.record(), kiv_sim::inspect(sim).elapsed()};
}

TEST(HostActions, TheWholeProtocolPasses) {
  // The full script must leave the application running with final mark 5, one call of two phases,
  // no slot attached and the node closed.
  const Outcome outcome = run(nullptr);
  EXPECT_EQ(outcome.violations, std::vector<std::string>{});
  EXPECT_EQ(outcome.failures, std::vector<std::string>{});
  EXPECT_EQ(outcome.record.stage, kiv_sim::Stage::Running);
  EXPECT_EQ(outcome.record.final_mark, kStartupMark);
  EXPECT_EQ(outcome.record.host_calls, 1u);
  EXPECT_EQ(outcome.record.phases, 2u);
  EXPECT_TRUE(outcome.record.slots.empty());
  EXPECT_FALSE(outcome.record.node_open);
}

// A handshake may take the device up to the host's budget of 10 s.
TEST(HostActions, SlowHandshakesWithinTheBudgetPass) {
  for (const char* slow :
       {"batch:0:5000000", "final:9000000", "startup:5000000", "ack:1:9500000"}) {
    SCOPED_TRACE(slow);
    const Outcome outcome = run(nullptr, slow);
    EXPECT_EQ(outcome.violations, std::vector<std::string>{});
    EXPECT_EQ(outcome.failures, std::vector<std::string>{});
    EXPECT_EQ(outcome.record.host_calls, 1u);
    EXPECT_GE(outcome.elapsed, 5s);
  }
}

// One wrong action, the violation it must cause first, and whether the host must have seen a
// failure.
struct Case {
  const char* action;
  Edit edit;
  std::string violation;  // the first one recorded
  bool host_fails;        // the device refused or stalled, so the host saw it
  std::string slow = "";  // a handshake the device answers late (slow=STEP:US)
};

// Asserting that violations is non-empty keeps front() from being read on an empty list.
void check(const Case& c) {
  SCOPED_TRACE(c.action);
  const Outcome outcome = run(c.edit, c.slow);
  ASSERT_FALSE(outcome.violations.empty());
  EXPECT_EQ(outcome.violations.front(), c.violation);
  // On a mismatch, prints the first host failure to show what the host saw.
  EXPECT_EQ(!outcome.failures.empty(), c.host_fails)
      << (outcome.failures.empty() ? "" : outcome.failures.front());
}

// One row per action the device checks while it runs.
TEST(HostActions, EachWrongActionIsAViolation) {
  // After the swap, descriptor 0 holds 137 where the package order expects 100.
  std::array<uint32_t, 64> swapped_tiles = package_batch();
  std::swap(swapped_tiles[0], swapped_tiles[1]);
  std::array<uint32_t, 64> repeated_tile = package_batch();
  // Tile 100 ends up at descriptors 0 and 1.
  repeated_tile[1] = repeated_tile[0];
  const std::vector<Case> cases = {
      // Node and window.
      {"request before attach KIV", swapped("attach KIV", "set KIV ID"),
       "set-kiv-id before attach KIV", true},
      {"request before set KIV ID", swapped("set KIV ID", "stop monitoring"),
       "stop-monitoring before set KIV ID", true},
      {"unknown request", added_after("set KIV ID", [](Host& h) { h.request(0xC008ED99, 0ul); }),
       "unknown ioctl request 0xc008ed99", true},
      {"window of another length", replaced("open", [](Host& h) { h.open(0x1000); }),
       "window mapping of 4096 bytes", true},
      // Value requests take 0, the secondary identifier record is 8 zero bytes.
      {"attach KIV with a value",
       replaced("attach KIV", [](Host& h) { h.request(0xC008ED0A, 1ul); }),
       "attach-kiv with value 1, expected 0", true},
      {"set KIV ID with a value",
       replaced("set KIV ID", [](Host& h) { h.request(0xC008ED0E, 1ul); }),
       "set-kiv-id with value 1, expected 0", true},
      {"stop monitoring with a value",
       replaced("stop monitoring", [](Host& h) { h.request(0x0000ED22, 1ul); }),
       "stop-monitoring with value 1, expected 0", true},
      {"start monitoring with a value",
       replaced("start monitoring", [](Host& h) { h.request(0x0000ED23, 1ul); }),
       "start-monitoring with value 1, expected 0", true},
      {"accumulate errors with a value",
       replaced("accumulate errors", [](Host& h) { h.request(0x0000ED24, 1ul); }),
       "accumulate-errors with value 1, expected 0", true},
      {"notify reset with a value",
       replaced("notify reset", [](Host& h) { h.request(0x4004ED2D, 1ul); }),
       "notify-reset with value 1, expected 0", true},
      {"detach all with a value",
       replaced("detach all", [](Host& h) { h.request(0x0000ED12, 1ul); }),
       "detach-all with value 1, expected 0", true},
      {"secondary ID record not all zero",
       replaced("secondary ID",
                [](Host& h) {
                  // Any nonzero byte in the 8-byte record is refused; here the second word is 1.
                  const uint32_t record[2] = {0, 1};
                  h.request(0x4008ED2F, record);
                }),
       "set-secondary-id record 0x0 0x1, expected 8 zero bytes", true},
      // Initialisation.
      {"MCU reset with a nonzero word",
       replaced("MCU reset",
                [](Host& h) {
                  // Only the third word differs from the reset message, and the device refuses the
                  // message.
                  h.mcu({0x4078020E, 0, 1, 0, 0});
                }),
       "MCU message 0x4078020e 0x0 0x1 0x0 0x0, expected the reset 0x4078020e 0 0 0 0", true},
      {"initialisation out of order", swapped("start monitoring", "accumulate errors"),
       "accumulate-errors out of order in the initialisation, expected start-monitoring", true},
      {"initialisation left incomplete", without("secondary ID"),
       "node closed with the initialisation incomplete: set-secondary-id not issued", false},
      // Flush reads of HSP writes.
      {"batch mark without its flush read",
       replaced("batch 0",
                [](Host& h) {
                  // The mark is written without the read that mark() adds.
                  h.fill_batch(package_batch());
                  h.write(kHostMark, 1);
                  h.wait(kHostMark);
                }),
       "HSP register 0x302c written without a flush read of it", true},
      {"acknowledge without its flush read",
       replaced("startup acknowledge",
                [](Host& h) {
                  h.write(kAcknowledge, 1);
                  h.wait(kAcknowledge);
                }),
       "HSP register 0x3030 written without a flush read of it", true},
      // Autoloader.
      {"bootloader words without flush reads",
       replaced("stream bootloader",
                [](Host& h) {
                  // Without reads, the first word posted after the previous 32 is word 32.
                  h.write(kControl, 0);
                  for (uint32_t k = 0; k < 256; ++k) {
                    h.write(kData, k);
                  }
                }),
       "autoloader data word 32 posted without a read after the previous 32", true},
      {"descriptor area of another size",
       replaced("load descriptor area",
                [](Host& h) {
                  // Only the descriptor differs from the correct load; the control value is the
                  // same 0x10013F.
                  h.write(kDescriptor, 0x2000800);
                  h.write(kControl, 0x10013F);
                  h.wait_autoloader();
                }),
       "autoloader load with descriptor 0x2000800 and control 0x10013f, expected 0x2000400 and "
       "0x10013f",
       true},
      {"install into part of a batch",
       replaced("install into tiles",
                [](Host& h) {
                  h.write(kDescriptor, 0x209C001);
                  h.write(kControl, 31 << 9 | 0x13F);
                  h.wait_autoloader();
                }),
       "autoloader install into 32 tiles: not whole batches of 64", true},
      {"autoloader command while busy",
       replaced("load descriptor area",
                [](Host& h) {
                  // Without a wait, the next step writes the descriptor while the autoloader is
                  // still busy.
                  h.write(kDescriptor, 0x2000400);
                  h.write(kControl, 0x10013F);
                }),
       "autoloader descriptor written while busy", true},
      // The loader's transport.
      {"no exchange enable after the install", without("exchange enable after install"),
       "transport attached without the exchange enable (0x800 to 0x3044) after the bootloader "
       "install",
       true},
      {"exchange enable of another value",
       replaced("exchange enable after install", [](Host& h) { h.write(kEnable, 0x400); }),
       "0x3044 written with 0x400, expected 0x800", true},
      {"transport of another size",
       replaced("attach transport",
                [](Host& h) { h.attach(0, kTransportBytes - 0x1000, h.transport.data); }),
       "transport attached with 0x2841000 bytes, expected 0x2842000", true},
      {"no transport attached", without("attach transport"), "transport slot 0 is not attached",
       true},
      {"exchange blocks not parked",
       replaced("park exchange blocks", [](Host& h) { park_blocks(h, false, true, true); }),
       "exchange block 8 holds 0x20820a during the transport, expected 0x7fffffa", true},
      {"primary blocks not restored", without("restore primary blocks"),
       "exchange block 0 holds 0x7fffffa during the transport, expected 0x2", true},
      {"CCSR bits left set",
       replaced("park exchange blocks", [](Host& h) { park_blocks(h, true, false, true); }),
       "CCSR 0x10c07 has bits 0x402 set during the transport", true},
      {"CCSR write not flushed",
       replaced("park exchange blocks", [](Host& h) { park_blocks(h, true, true, false); }),
       "transport handed over before the CCSR write was flushed by a read", true},
      // Batches, sentinel and final mark.
      {"batch mark other than 1",
       replaced("batch 0", [](Host& h) { submit_batch(h, package_batch(), 2); }),
       "bootloader handed mark 2, expected 1", true},
      {"tiles out of the package's order",
       replaced("batch 0", [=](Host& h) { submit_batch(h, swapped_tiles); }),
       "batch 0: descriptor 0 holds tile 137, the package's tile 0 is 100", true},
      {"a tile twice", replaced("batch 0", [=](Host& h) { submit_batch(h, repeated_tile); }),
       "batch 0: tile 100 loaded twice", true},
      {"a frame with a broken tail",
       replaced("batch 0",
                [](Host& h) {
                  h.fill_batch(package_batch());
                  // Byte 1023 is the last tail byte of frame 0 of descriptor 0, which holds tile
                  // 100.
                  h.transport.data[0x1000 + 1023] = 0;
                  h.mark(kHostMark, 1);
                  h.wait(kHostMark);
                }),
       "batch 0: tile 100 frame 0 at 0x1000: tail byte 1023 is not 0xff", true},
      {"mark written while the device consumes one",
       replaced("batch 0",
                [](Host& h) {
                  h.fill_batch(package_batch());
                  h.mark(kHostMark, 1);
                  // The second mark arrives before the host waits, while the device is still
                  // consuming the first. The wait still sees the mark clear, so the host does not
                  // fail.
                  h.mark(kHostMark, 1);
                  h.wait(kHostMark);
                }),
       "host mark 1 written while the device was consuming mark 1", false},
      {"no batch before the sentinel", without("batch 0"), "execute sentinel after 0 of 1 batches",
       true},
      {"sentinel not all 0xFF",
       replaced("sentinel",
                [](Host& h) {
                  std::memset(h.transport.data, 0xFF, h.transport.size);
                  // 0x2841FFF is the last byte of the transport, kTransportBytes - 1.
                  h.transport.data[0x2841FFF] = 0;
                  h.mark(kHostMark, 1);
                  h.wait(kHostMark);
                }),
       "execute sentinel byte 0x2841fff is not 0xff", true},
      {"host clears the mark during the load",
       added_after("sentinel", [](Host& h) { h.mark(kHostMark, 0); }),
       "host mark written with 0 while the bootloader waits for a mark", false},
      {"final mark other than the startup mark",
       replaced("final mark",
                [](Host& h) {
                  // Mark 1 instead of the startup mark: the device accepts it and refuses only the
                  // later session request.
                  h.mark(kHostMark, 1);
                  h.wait(kHostMark);
                }),
       "host-exchange session requested of an application started with final mark 1, expected "
       "the startup mark 5",
       true},
      // The loader's release: blocks and CCSR back (flushed), then the detach, then the unmap.
      {"transport detached before the blocks are restored",
       swapped("restore all blocks", "detach transport"),
       "transport detached while exchange block 8 holds 0x7fffffa, expected 0x20820a", false},
      {"CCSR not restored",
       replaced("restore all blocks", [](Host& h) { restore_blocks(h, false, true); }),
       "transport detached while the CCSR holds 0x10805, expected 0x10c07 as before the load",
       false},
      {"CCSR restore not flushed",
       replaced("restore all blocks", [](Host& h) { restore_blocks(h, true, false); }),
       "transport detached before the CCSR restore was flushed by a read", false},
      {"blocks restored again after the detach",
       added_after("detach transport", [](Host& h) { restore_blocks(h, true, true); }),
       "exchange block 0 written after the transport was detached", false},
      {"transport unmapped before it is detached", swapped("detach transport", "unmap transport"),
       "slot 0 detached after its memory was unmapped", false},
      // Host-exchange startup and calls.
      {"acknowledge before the application started",
       added_after("clear marks", [](Host& h) { h.mark(kAcknowledge, 1); }),
       "acknowledge 1 before the application was started", true},
      {"no exchange enable at the startup", without("exchange enable at startup"),
       "host-exchange session requested without the exchange enable (0x800 to 0x3044)", true},
      {"no session request", without("request session"),
       "host page 0 attached before a host-exchange session was requested", true},
      {"session request with another mark",
       replaced("request session",
                [](Host& h) {
                  // The session request uses mark 2 instead of 1.
                  h.mark(kHostMark, 2);
                  h.wait(kAcknowledge);
                }),
       "host mark 2 while the application runs, expected 1", true},
      {"no detach-all before the first page", without("detach all"),
       "host page 0 attached without detaching all buffers first", true},
      {"no exchange enable before a page",
       replaced("attach page 1", [](Host& h) { h.attach(1, 64, h.pages.data + 4096); }),
       "host page 1 attached without the exchange enable (0x800 to 0x3044) before it", true},
      {"a page left unattached", without("attach page 1"),
       "host exchange started without page 1 attached", true},
      {"a page of another size", replaced("attach page 1", [](Host& h) { attach_page(h, 1, 32); }),
       "host page 1 attached with 32 bytes, expected 64", true},
      {"a command word that names no call",
       replaced("call", [](Host& h) { run_call(h, {.command = 8}); }),
       "command word 8 names no host call", true},
      {"output slice not poisoned",
       replaced("call", [](Host& h) { run_call(h, {.poison = false}); }),
       "host call echo output slice 0 byte 0 holds 0x0, not the poison 0xa5", true},
      {"acknowledge other than 1",
       replaced("call", [](Host& h) { run_call(h, {.acknowledge = 2}); }),
       "acknowledge 2 written, expected 1", true},
      {"a call one acknowledge short",
       replaced("call", [](Host& h) { run_call(h, {.phases = 1}); }),
       "slot 1 detached after 1 of the 2 phases of host call echo", false},
      // Host memory is zero when the device may first read it.
      {"transport not zero-filled",
       replaced("attach transport",
                [](Host& h) {
                  // The bytes are filled before the attach, which the device checks for zero fill.
                  std::memset(h.transport.data, 0x5A, h.transport.size);
                  h.attach(0, kTransportBytes, h.transport.data);
                }),
       "slot 0 attached with byte 0x0 holding 0x5a, not zero-filled", true},
      {"page not zero-filled",
       replaced("attach page 1",
                [](Host& h) {
                  // 4096 + 40 is byte 0x28 of page 1.
                  h.pages.data[4096 + 40] = 1;
                  attach_page(h, 1);
                }),
       "slot 1 attached with byte 0x28 holding 0x1, not zero-filled", true},
      // Polls: a mark is its low half, polled every 100 us through the seam's sleep.
      {"host mark compared on all 32 bits",
       replaced("batch 0", [](Host& h) { submit_batch(h, package_batch(), 1, {.mask = ~0u}); }),
       "0x302c polled on after it read 0x10000, whose mark is clear", true},
      {"acknowledge compared on all 32 bits",
       replaced("request session",
                [](Host& h) {
                  h.mark(kHostMark, 1);
                  h.wait(kAcknowledge, {.mask = ~0u});
                }),
       "0x3030 polled on after it read 0x30000, whose mark is clear", true},
      {"polls 100 ms apart",
       replaced("batch 0", [](Host& h) { submit_batch(h, package_batch(), 1, {.sleep = 100ms}); }),
       "0x302c polled with a sleep of 100000 us between reads, expected 100", false},
      {"polls without a sleep",
       replaced("call", [](Host& h) { run_call(h, {.wait = {.sleep = std::nullopt}}); }),
       "0x3030 polled again without a sleep between the reads", false},
      // A host that gives up early releases what the device is still working with.
      {"transport detached when a 5 s batch outlasts a 10 ms budget",
       replaced("batch 0",
                [](Host& h) {
                  // The device answers this batch after 5 s, so the 10 ms wait fails. The host
                  // then detaches slot 0 while the device is still working.
                  submit_batch(h, package_batch(), 1, {.budget = 10ms});
                  if (!h.failures.empty()) h.detach(0);
                }),
       "slot 0 detached while the device still works on host mark 1", true, "batch:0:5000000"},
      {"node closed when the final mark outlasts a 10 ms budget",
       replaced("final mark",
                [](Host& h) {
                  h.mark(kHostMark, kStartupMark);
                  h.wait(kHostMark, {.budget = 10ms});
                  // Closes the node after the failed wait; the window stays mapped.
                  if (!h.failures.empty()) h.sim.close_node(h.fd);
                }),
       "node closed while the device still works on host mark 5", true, "final:5000000"},
      {"page detached when a 5 s phase outlasts a 10 ms budget",
       replaced("call",
                [](Host& h) {
                  run_call(h, {.wait = {.budget = 10ms}});
                  // The 10 ms budget applies to the wait after each acknowledge, which the device
                  // delays by 5 s in phase 1.
                  if (!h.failures.empty()) h.detach(1);
                }),
       "slot 1 detached while the device still works on an acknowledge", true, "ack:1:5000000"},
      // The session's and the node's release.
      {"pages detached in attach order", swapped("detach page 1", "detach page 0"),
       "slot 0 detached before slot 1, which was attached after it", false},
      {"a page left attached", without("detach page 0"), "node closed with slots 0 still attached",
       false},
      {"detach of a slot never attached",
       added_after("detach page 0", [](Host& h) { h.detach(5); }),
       "detach of slot 5, which is not attached", false},
      {"node closed before the window is unmapped", swapped("unmap window", "close"),
       "node closed while its window is mapped", false},
      {"unmap of another range",
       replaced("unmap window", [](Host& h) { h.sim.unmap_window(h.window, 0x1000); }),
       "unmap of a range that is not the mapped window", false},
      {"close of another descriptor",
       replaced("close", [](Host& h) { h.sim.close_node(h.fd + 1); }),
       "close of descriptor 102, which is not the open node", false},
  };
  // Each case builds and runs its own device through check().
  for (const Case& c : cases) check(c);
}

}  // namespace
