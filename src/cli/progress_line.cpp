#include "cli/progress_line.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "support/file.h"

namespace kiv_veded {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuietStart = std::chrono::milliseconds(500);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr std::string_view kClear = "\r\x1b[K";
// Narrower than this, the line would say nothing useful: nothing is drawn.
constexpr size_t kNarrowest = 8;

// Takes a line of `columns` off the screen; the cursor ends at the start of the row it began
// on. A terminal narrowed to `width` since the draw may have wrapped the line onto more rows
// (tmux, VTE and most others rewrap on a resize, with the cursor at the line's end): those rows
// are cleared upwards from the cursor.
std::string clear_text(size_t columns, size_t width) {
  std::string text(kClear);
  if (width == 0 || columns <= width) return text;
  for (size_t row = (columns - 1) / width; row > 0; --row) text += "\x1b[A\x1b[K";
  return text;
}

// Standard error, its width read at every draw rather than on SIGWINCH: device commands block
// that signal with every other, and a draw is rare enough.
class StandardErrorTerminal final : public ProgressTerminal {
 protected:
  size_t columns() override {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  }
  void write(std::string_view bytes) override {
    (void)kiv_support::write_all(STDERR_FILENO, bytes);
  }
};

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

bool progress_wanted(const char* no_progress, const char* term, bool is_terminal) {
  if (no_progress != nullptr && *no_progress != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return is_terminal;
}

void ProgressTerminal::draw(std::string_view text) {
  const size_t width = columns();
  if (width < kNarrowest) {
    clear();
    return;
  }
  // Less the last column: a character there leaves the cursor waiting to wrap, and some
  // terminals wrap at once.
  text = text.substr(0, width - 1);
  const size_t previous = drawn_columns_.exchange(0);
  std::string line = previous != 0 ? clear_text(previous, width) : std::string(kClear);
  line += text;
  write(line);
  drawn_columns_ = text.size();
}

void ProgressTerminal::clear() {
  const size_t previous = drawn_columns_.exchange(0);
  if (previous != 0) write(clear_text(previous, columns()));
}

ProgressTerminal& standard_error_terminal() {
  // Never destroyed: a log line written during exit may still clear through it.
  static auto* const terminal = new StandardErrorTerminal;
  return *terminal;
}

ProgressLine::ProgressLine(std::string_view what, std::string_view unit)
    : ProgressLine(what, unit,
                   progress_wanted(std::getenv(kNoProgressVariable), std::getenv("TERM"),
                                   ::isatty(STDERR_FILENO) == 1)
                       ? &standard_error_terminal()
                       : nullptr,
                   Clock::now) {}

ProgressLine::ProgressLine(std::string_view what, std::string_view unit, ProgressTerminal* terminal,
                           ProgressClock clock)
    : what_(what),
      unit_(unit),
      terminal_(terminal),
      clock_(std::move(clock)),
      next_draw_(terminal_ != nullptr ? clock_() + kQuietStart : Clock::time_point()) {}

void ProgressLine::units(uint64_t done, uint64_t total) {
  done_ = done;
  total_ = total;
  report();
}

void ProgressLine::bytes(uint64_t count) {
  bytes_ += count;
}

void ProgressLine::report() {
  if (terminal_ == nullptr) return;
  const auto now = clock_();
  if (now < next_draw_) return;
  next_draw_ = now + kRedrawInterval;
  std::string text = fmt::format("{}: {}/{} {}", what_, done_, total_, unit_);
  if (bytes_ != 0) text += fmt::format(", {} moved", byte_count(bytes_));
  terminal_->draw(text);
}

void ProgressLine::finish() {
  if (terminal_ == nullptr) return;
  terminal_->clear();
  terminal_ = nullptr;
}

void clear_progress_line() {
  standard_error_terminal().clear();
}

}  // namespace kiv_veded
