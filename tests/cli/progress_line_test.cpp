// The progress line's drawing, byte for byte, on a terminal of chosen width and by a clock the
// test moves: the quiet start, the redraw rate, the cut to the width, the clear of a line a
// shrink has wrapped, and the end.
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kiv_veded::ProgressLine;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Records what is written, at a width the test sets.
class ScriptedTerminal final : public kiv_veded::ProgressTerminal {
 public:
  // A width of 0 stands for a terminal whose width is unknown; columns() reports whatever the step
  // set.
  size_t width = 80;
  std::string written;

 protected:
  size_t columns() override { return width; }
  void write(std::string_view bytes) override { written += bytes; }
};

// Carriage return then erase to end of line; kUp moves the cursor up one row and erases that row.
const std::string kClear = "\r\x1b[K";
const std::string kUp = "\x1b[A\x1b[K";

// One kUp per row to climb, e.g. ups(3) for a line that wrapped onto four rows.
std::string ups(int rows) {
  std::string text;
  for (int i = 0; i < rows; ++i) text += kUp;
  return text;
}

// One step of a run: the clock moves on by `after`, the terminal takes `width`, the line gets a
// report (or bytes, or its end), and the terminal receives exactly `expected`.
struct Step {
  // Milliseconds since the previous step, so times add up: 0, 499 and 1 put the third report at
  // 500 ms.
  int after_ms;
  size_t width;
  enum Kind { Units, Bytes, Finish } kind;
  uint64_t value;
  std::string expected;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// Wrap arithmetic, traced: the 11-column "load: 1/32 " takes two rows at width 8, hence ups(1).
// The 24-column line at width 20 also takes two rows. The 19-column line at width 5 takes four
// rows, hence ups(3). In the bytes script, 512 plus 4 MiB less 512 totals exactly 4 MiB, shown as
// "4.0 MiB". In the narrow script, the 23-column line at width 7 spans four rows, so it is cleared
// with ups(3) and nothing new is drawn; the later finish then writes nothing.
TEST(ProgressLine, DrawsByTheClockAndTheWidth) {
  constexpr uint64_t kTotal = 32;
  const Script scripts[] = {
      {"quiet for half a second, then at most ten draws a second",
       {{0, 80, Step::Units, 1, ""},
        {499, 80, Step::Units, 2, ""},
        {1, 80, Step::Units, 3, kClear + "load: 3/32 tile batches"},
        {99, 80, Step::Units, 4, ""},
        {1, 80, Step::Units, 5, kClear + "load: 5/32 tile batches"},
        {0, 80, Step::Finish, 0, kClear}}},
      {"bytes moved are counted and shown with the next draw",
       {{0, 80, Step::Bytes, 512, ""},
        {500, 80, Step::Units, 1, kClear + "load: 1/32 tile batches, 512 B moved"},
        {0, 80, Step::Bytes, 4 * 1024 * 1024 - 512, ""},
        {100, 80, Step::Units, 2, kClear + "load: 2/32 tile batches, 4.0 MiB moved"}}},
      {"cut to the width less one column",
       {{500, 12, Step::Units, 1, kClear + "load: 1/32 "},
        {100, 8, Step::Units, 2, kClear + ups(1) + "load: 2"}}},
      {"nothing below eight columns, nor when the width is unknown",
       {{500, 7, Step::Units, 1, ""},
        {100, 0, Step::Units, 2, ""},
        {100, 80, Step::Units, 3, kClear + "load: 3/32 tile batches"},
        {100, 7, Step::Units, 4, kClear + ups(3)},
        {100, 7, Step::Finish, 0, ""}}},
      {"a line wrapped by a shrink is cleared upwards from its last row",
       {{500, 80, Step::Units, 10, kClear + "load: 10/32 tile batches"},
        {100, 20, Step::Units, 11, kClear + ups(1) + "load: 11/32 tile ba"},
        {100, 5, Step::Finish, 0, kClear + ups(3)}}},
      {"nothing after the end",
       {{500, 80, Step::Units, 1, kClear + "load: 1/32 tile batches"},
        {0, 80, Step::Finish, 0, kClear},
        {500, 80, Step::Units, 2, ""},
        {0, 80, Step::Finish, 0, ""}}},
      {"ended before the first draw, nothing to clear",
       {{100, 80, Step::Units, 1, ""}, {0, 80, Step::Finish, 0, ""}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    ScriptedTerminal terminal;
    // The lambda captures `now` by reference, so moving `now` moves the clock the line reads.
    Clock::time_point now{};
    ProgressLine line("load", "tile batches", &terminal, [&] { return now; });
    for (size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      now += milliseconds(step.after_ms);
      terminal.width = step.width;
      // Cleared before each step so `expected` covers only the bytes that step wrote.
      terminal.written.clear();
      switch (step.kind) {
        case Step::Units:
          line.units(step.value, kTotal);
          break;
        case Step::Bytes:
          line.bytes(step.value);
          break;
        case Step::Finish:
          line.finish();
          break;
      }
      EXPECT_EQ(terminal.written, step.expected) << "step " << i;
    }
  }
}

// Destroying a line that has drawn writes the same clear as finish().
TEST(ProgressLine, ClearedWhenItGoesOutOfScope) {
  ScriptedTerminal terminal;
  Clock::time_point now{};
  {
    ProgressLine line("host-run", "calls", &terminal, [&] { return now; });
    now += milliseconds(600);
    line.units(7, 9);
    EXPECT_EQ(terminal.written, kClear + "host-run: 7/9 calls");
    terminal.written.clear();
  }
  EXPECT_EQ(terminal.written, kClear);
}

// Any non-empty no-progress value disables the line, even "0", while an empty one counts as unset.
// Only a TERM of exactly "dumb" disables it, so "dumber" and an unset TERM still allow it. Output
// that is not a terminal always disables it.
TEST(ProgressLine, WantedOnlyOnATerminalThatIsNotDumbWithoutNoProgress) {
  struct Case {
    const char* no_progress;
    const char* term;
    bool is_terminal;
    bool wanted;
  } cases[] = {
      {nullptr, "xterm", true, true},   {"", "xterm", true, true},
      {"1", "xterm", true, false},      {"0", "xterm", true, false},
      {nullptr, "dumb", true, false},   {nullptr, nullptr, true, true},
      {nullptr, "xterm", false, false}, {nullptr, "dumber", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kiv_veded::progress_wanted(c.no_progress, c.term, c.is_terminal), c.wanted)
        << (c.no_progress ? c.no_progress : "(unset)") << " " << (c.term ? c.term : "(unset)")
        << " " << c.is_terminal;
}

}  // namespace
