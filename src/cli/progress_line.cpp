#include "cli/progress_line.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "support/file.h"

namespace kiv_veded {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuietStart = std::chrono::milliseconds(500);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr std::string_view kClear = "\r\x1b[K";
// Narrower than this, the line would say nothing useful: nothing is drawn.
constexpr size_t kNarrowest = 8;

// The columns of the line on the screen now (0: none); the log sink may ask from another
// thread.
std::atomic<size_t> drawn_columns{0};

// The terminal's width now, 0 when it does not say. Read at every draw rather than on SIGWINCH:
// device commands block that signal with every other, and a draw is rare enough.
size_t terminal_columns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Takes the drawn line off the screen; the cursor ends at the start of the row it began on. A
// terminal narrowed since the draw may have wrapped the line onto more rows (tmux, VTE and
// most others rewrap on a resize, with the cursor at the line's end): those rows are cleared
// upwards from the cursor.
std::string clear_text(size_t columns, size_t width) {
  std::string text(kClear);
  if (width == 0 || columns <= width) return text;
  for (size_t row = (columns - 1) / width; row > 0; --row) text += "\x1b[A\x1b[K";
  return text;
}

bool progress_wanted() {
  const char* off = std::getenv(kNoProgressVariable);
  if (off != nullptr && *off != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(STDERR_FILENO) == 1;
}

std::string byte_count(uint64_t bytes) {
  constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace

ProgressLine::ProgressLine(std::string_view what, std::string_view unit)
    : what_(what),
      unit_(unit),
      enabled_(progress_wanted()),
      next_draw_(Clock::now() + kQuietStart) {}

void ProgressLine::units(uint64_t done, uint64_t total) {
  done_ = done;
  total_ = total;
  report();
}

void ProgressLine::bytes(uint64_t count) {
  bytes_ += count;
}

void ProgressLine::report() {
  if (!enabled_) return;
  const auto now = Clock::now();
  if (now < next_draw_) return;
  next_draw_ = now + kRedrawInterval;
  std::string text = fmt::format("{}: {}/{} {}", what_, done_, total_, unit_);
  if (bytes_ != 0) text += fmt::format(", {} moved", byte_count(bytes_));
  // Cut to the width, less the last column: a character there leaves the cursor waiting to
  // wrap, and some terminals wrap at once. The text is ASCII, one column a byte.
  const size_t width = terminal_columns();
  if (width < kNarrowest) {
    clear_progress_line();
    return;
  }
  text.resize(std::min(text.size(), width - 1));
  const size_t previous = drawn_columns.exchange(0);
  std::string line = previous != 0 ? clear_text(previous, width) : std::string(kClear);
  line += text;
  (void)kiv_support::write_all(STDERR_FILENO, line);
  drawn_columns = text.size();
}

void ProgressLine::finish() {
  if (!enabled_) return;
  enabled_ = false;
  clear_progress_line();
}

void clear_progress_line() {
  const size_t columns = drawn_columns.exchange(0);
  if (columns != 0)
    (void)kiv_support::write_all(STDERR_FILENO, clear_text(columns, terminal_columns()));
}

}  // namespace kiv_veded
