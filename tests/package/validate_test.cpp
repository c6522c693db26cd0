// Application::validate: each rule's text, in rule order, on a small valid Application changed
// in one place per case; and the boundaries where a rule just holds.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "package/application.h"
#include "tests/package/package_fixture.h"

namespace {

using kiv_package::Application;
using kiv_package::HostCall;

// Used to make an offset plus a size wrap around 64 bits.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Two tiles (3 and 5) over one 0x100-byte blob, an input on tile 3, two host pages and one call.
Application base() {
  Application app;
  app.add_blob(std::vector<uint8_t>(0x100, 0x5A));
  // Tile 3's two segments touch at 0x4D000 without overlapping, and the second reads blob bytes
  // 0x80 to 0x100, ending exactly at the blob end.
  app.tiles = {
      {3, 0x4C000, 0, 0, {{0x4C000, 0x1000, 0, 0, 0x100, 0}, {0x4D000, 0x1000, 0, 0x80, 0x80, 0}}},
      {5, 0x4C000, 0, 0, {{0x4C000, 0x100, 0, 0, 0x10, 0}}},
  };
  // Binding slices are tile, tile address, file offset and size; tile 5 has an image, so the
  // output slice is valid.
  app.inputs = {{"in", "u8", {4}, {{3, 0x60000, 0, 0x40}}}};
  app.outputs = {{"out", "u8", {4}, {{5, 0x60000, 0, 0x40}}}};
  // Page 0, 8 bytes, is the command page in the startup cases: a 4-byte command word fits at
  // offsets 0 through 4.
  app.host_exchange.pages = {{0, 8}, {1, 0x1000}};
  app.host_exchange.attach_order = {1, 0};
  HostCall call;
  call.name = "run";
  // HostSlice fields are page, page offset, file offset and size; the two inputs fill page 1's
  // 0x1000 bytes exactly.
  call.inputs = {{1, 0, 0, 0x800}, {1, 0x800, 0x800, 0x800}};
  call.outputs = {{1, 0, 0, 0x10}};
  app.host_exchange.calls = {call};
  // Offsets 0x10 and 0x14 are 4-byte aligned and distinct.
  app.device_config_writes = {{0x10, 1}, {0x14, 2}};
  return app;
}

struct Case {
  const char* name;
  std::function<void(Application&)> change;
  std::string text;  // "" when the change keeps the Application valid
};

// Each case starts from a fresh base, so only its own change is tested; an empty text expects
// success, any other the Invalid kind with the message prefixed by "invalid package: ".
void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    Application app = base();
    c.change(app);
    auto result = app.validate();
    if (c.text.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().message();
      continue;
    }
    // ASSERT ends the whole loop, so cases after an unexpectedly valid one are not run.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind(), kiv_package::PackageError::Kind::Invalid);
    EXPECT_EQ(result.error().message(), "invalid package: " + c.text) << c.name;
  }
}

TEST(Validate, BaseIsValid) {
  EXPECT_TRUE(base().validate().ok());
}

// 0x12 is not a multiple of 4 and 0x10 repeats the first write; both give the same text.
TEST(Validate, TilesAndConfigurationWrites) {
  run_cases({
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"unaligned write", [](Application& a) { a.device_config_writes[1].offset = 0x12; },
       "unaligned or duplicate device configuration write"},
      {"repeated write", [](Application& a) { a.device_config_writes[1].offset = 0x10; },
       "unaligned or duplicate device configuration write"},
      {"repeated physical tile", [](Application& a) { a.tiles[1].physical_tile = 3; },
       "duplicate physical tile 3"},
      // Rule order: writes are checked before tiles.
      {"write before tile",
       [](Application& a) {
         a.tiles[1].physical_tile = 3;
         a.device_config_writes[0].offset = 1;
       },
       "unaligned or duplicate device configuration write"},
  });
}

// Tile memory runs from 0x4C000 to 0xE8000 in these cases: 0x4C000 + 0x9C000 is its end.
// 0xFFFFFF00 + 0x100 = 2^32 overflows, while + 0xFF = 0xFFFFFFFF fits in 32 bits but lies outside
// tile memory.
TEST(Validate, Segments) {
  run_cases({
      {"end past 32 bits",
       [](Application& a) { a.tiles[1].segments[0] = {0xFFFFFF00, 0x100, 0, 0, 0, 0}; },
       "segment address overflow"},
      {"end exactly at 2^32 - 1 is no overflow but outside memory",
       [](Application& a) { a.tiles[1].segments[0] = {0xFFFFFF00, 0xFF, 0, 0, 0, 0}; },
       "invalid segment on tile 5"},
      {"below tile memory", [](Application& a) { a.tiles[1].segments[0].address = 0x4BFFF; },
       "invalid segment on tile 5"},
      {"all of tile memory", [](Application& a) { a.tiles[1].segments[0].memory_size = 0x9C000; },
       ""},
      {"one byte past tile memory",
       [](Application& a) { a.tiles[1].segments[0].memory_size = 0x9C001; },
       "invalid segment on tile 5"},
      {"file size above memory size",
       [](Application& a) { a.tiles[1].segments[0].file_size = 0x101; },
       "invalid segment on tile 5"},
      {"missing blob", [](Application& a) { a.tiles[1].segments[0].blob = 1; },
       "invalid segment on tile 5"},
      {"file bytes end at the blob end",
       [](Application& a) { a.tiles[1].segments[0].blob_offset = 0xF0; }, ""},
      {"empty file bytes at the blob end",
       [](Application& a) {
         // An empty read at offset 0x100 of the 0x100-byte blob passes; at 0x101 it fails, so the
         // offset itself must lie within the blob.
         a.tiles[1].segments[0].blob_offset = 0x100;
         a.tiles[1].segments[0].file_size = 0;
       },
       ""},
      {"empty file bytes past the blob end",
       [](Application& a) {
         a.tiles[1].segments[0].blob_offset = 0x101;
         a.tiles[1].segments[0].file_size = 0;
       },
       "invalid segment on tile 5"},
      {"blob offset that overflows with the file size",
       [](Application& a) { a.tiles[1].segments[0].blob_offset = kU64Max - 4; },
       "invalid segment on tile 5"},
  });
}

TEST(Validate, Overlaps) {
  // Builds a change giving tile 5 one segment from 0x4C000 to a_end and a second one at b_start of
  // b_size bytes.
  auto two = [](uint32_t a_end, uint32_t b_start, uint32_t b_size) {
    return [=](Application& a) {
      a.tiles[1].segments = {{0x4C000, a_end - 0x4C000, 0, 0, 0, 0}, {b_start, b_size, 0, 0, 0, 0}};
    };
  };
  // Ranges are reported as start..end in lowercase hex; an end equal to the next start is no
  // overlap, and neither is a zero-size segment inside another.
  run_cases({
      {"touching ranges", two(0x4D000, 0x4D000, 0x1000), ""},
      {"overlap by one byte", two(0x4D001, 0x4D000, 0x1000),
       "overlapping segments on tile 5: 0x4c000..0x4d001 and 0x4d000..0x4e000"},
      {"reported in address order whatever the list order",
       [](Application& a) {
         a.tiles[1].segments = {{0x4D000, 0x1000, 0, 0, 0, 0}, {0x4C000, 0x1001, 0, 0, 0, 0}};
       },
       "overlapping segments on tile 5: 0x4c000..0x4d001 and 0x4d000..0x4e000"},
      {"same start sorts by end",
       [](Application& a) {
         // With equal starts the shorter range is reported first.
         a.tiles[1].segments = {{0x4C000, 0x2000, 0, 0, 0, 0}, {0x4C000, 0x1000, 0, 0, 0, 0}};
       },
       "overlapping segments on tile 5: 0x4c000..0x4d000 and 0x4c000..0x4e000"},
      {"zero-size segment inside another", two(0x4E000, 0x4D000, 0), ""},
  });
}

// Names must be unique across inputs, outputs and weights; an empty name leaves the text ending in
// a space. 0xFFFFFFF0 + 0x10 = 2^32 overflows, and 0xE7FC0 + 0x40 = 0xE8000 is exactly tile
// memory's end.
TEST(Validate, Bindings) {
  run_cases({
      {"empty name", [](Application& a) { a.inputs[0].name = ""; }, "empty or duplicate binding "},
      {"output named like an input", [](Application& a) { a.outputs[0].name = "in"; },
       "empty or duplicate binding in"},
      {"weight named like an output",
       [](Application& a) {
         a.weights = {{"out", "u8", {}, {}}};
       },
       "empty or duplicate binding out"},
      {"slice over 32 bits", [](Application& a) { a.inputs[0].slices[0].size = uint64_t{1} << 32; },
       "binding in slice is too large"},
      {"slice end past 32 bits",
       [](Application& a) {
         a.inputs[0].slices[0] = {3, 0xFFFFFFF0, 0, 0x10};
       },
       "binding address overflow"},
      {"slice on a tile without an image", [](Application& a) { a.inputs[0].slices[0].tile = 4; },
       "binding in references invalid tile memory"},
      {"slice below tile memory",
       [](Application& a) { a.inputs[0].slices[0].tile_address = 0x4BFFF; },
       "binding in references invalid tile memory"},
      {"slice to the end of tile memory",
       [](Application& a) {
         a.inputs[0].slices[0] = {3, 0xE7FC0, 0, 0x40};
       },
       ""},
      {"slice past tile memory",
       [](Application& a) {
         a.inputs[0].slices[0] = {3, 0xE7FC0, 0, 0x41};
       },
       "binding in references invalid tile memory"},
  });
}

// Attach order must name existing pages but may repeat or omit them; the 4-byte command word fits
// at offset 4 of the 8-byte page 0 but not at 5, and kU64Max - 1 + 4 wraps.
TEST(Validate, HostPagesAndStartup) {
  run_cases({
      {"repeated page index", [](Application& a) { a.host_exchange.pages[1].index = 0; },
       "invalid host page table"},
      {"attach order names no page", [](Application& a) { a.host_exchange.attach_order = {2}; },
       "invalid host page table"},
      {"attach order may repeat and omit",
       [](Application& a) {
         a.host_exchange.attach_order = {1, 1};
       },
       ""},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 7; },
       "invalid host startup protocol"},
      {"command word at the end of its page",
       [](Application& a) { a.host_exchange.command_offset = 4; }, ""},
      {"command word past its page", [](Application& a) { a.host_exchange.command_offset = 5; },
       "invalid host startup protocol"},
      {"command offset that overflows",
       [](Application& a) { a.host_exchange.command_offset = kU64Max - 1; },
       "invalid host startup protocol"},
      {"no calls: command page unchecked",
       [](Application& a) {
         // Without calls the command page is not checked, so a missing page 7 passes.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 7;
       },
       ""},
  });
}

// Batch ends here cover 2 input slices and 1 output slice; 0xFF0 + 0x10 reaches page 1's 0x1000
// end exactly while 0xFF1 goes one byte past, and 0x10 + kU64Max - 8 wraps.
TEST(Validate, HostCalls) {
  run_cases({
      {"no invocations", [](Application& a) { a.host_exchange.calls[0].invocations = 0; },
       "host call run has no invocations"},
      {"input batches",
       [](Application& a) {
         a.host_exchange.calls[0].input_batch_ends = {1, 2};
       },
       ""},
      {"input boundary 0",
       [](Application& a) {
         a.host_exchange.calls[0].input_batch_ends = {0, 2};
       },
       "host call run has invalid input batch boundary 0"},
      {"output batches short",
       [](Application& a) {
         a.host_exchange.calls[0].outputs.push_back({1, 0x10, 0x10, 0x10});
         a.host_exchange.calls[0].output_batch_ends = {1};
       },
       "host call run output batches cover 1 of 2 slices"},
      {"slice on a missing page",
       [](Application& a) { a.host_exchange.calls[0].inputs[1].page = 9; },
       "host call run references missing page"},
      {"output slice past its page",
       [](Application& a) { a.host_exchange.calls[0].outputs[0].page_offset = 0xFF1; },
       "host call run exceeds page bounds"},
      {"slice fills its page exactly",
       [](Application& a) { a.host_exchange.calls[0].outputs[0].page_offset = 0xFF0; }, ""},
      {"slice end that overflows",
       [](Application& a) {
         a.host_exchange.calls[0].inputs[0] = {1, 0x10, 0, kU64Max - 8};
       },
       "host call run exceeds page bounds"},
      // Batch ends are checked before slices.
      {"batch before slice",
       [](Application& a) {
         // Page 9 alone would give the missing-page text; the output boundary 2 exceeds the single
         // output slice and is reported instead.
         a.host_exchange.calls[0].inputs[1].page = 9;
         a.host_exchange.calls[0].output_batch_ends = {2};
       },
       "host call run has invalid output batch boundary 2"},
  });
}

// Calls the batch check directly with 5 slices: ends must be strictly increasing, each between 1
// and the slice count, and the last must equal it; an empty list passes.
TEST(Validate, BatchEnds) {
  HostCall call;
  call.name = "s";
  struct BatchCase {
    std::vector<uint32_t> ends;
    std::string text;
  };
  const BatchCase cases[] = {
      {{}, ""},
      {{2, 5}, ""},
      {{5}, ""},
      {{0, 5}, "host call s has invalid input batch boundary 0"},
      {{2, 2, 5}, "host call s has invalid input batch boundary 2"},
      {{3, 2, 5}, "host call s has invalid input batch boundary 2"},
      {{2, 4}, "host call s input batches cover 4 of 5 slices"},
      {{6}, "host call s has invalid input batch boundary 6"},
  };
  for (const BatchCase& c : cases) {
    // The slice count is passed in, so the call needs no slices of its own.
    auto result = kiv_package::validate_host_batch_ends(call, "input", c.ends, 5);
    if (c.text.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().invalid_text(), c.text);
    }
  }
  // An empty list passes whatever the slice count.
  EXPECT_TRUE(kiv_package::validate_host_batch_ends(call, "output", {}, 3).ok());
}

}  // namespace
