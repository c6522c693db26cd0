#include "cli/progress_line.h"

#include <fmt/format.h>
#include <unistd.h>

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

// Whether a progress line is on the screen now; the log sink may ask from another thread.
std::atomic<bool> line_drawn{false};

bool progress_wanted() {
  const char* off = std::getenv("NO_PROGRESS");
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
  std::string line = fmt::format("\r{}: {}/{} {}", what_, done_, total_, unit_);
  if (bytes_ != 0) line += fmt::format(", {} moved", byte_count(bytes_));
  line += "\x1b[K";
  (void)kiv_support::write_all(STDERR_FILENO, line);
  line_drawn = true;
}

void ProgressLine::finish() {
  if (!enabled_) return;
  enabled_ = false;
  clear_progress_line();
}

void clear_progress_line() {
  if (line_drawn.exchange(false)) (void)kiv_support::write_all(STDERR_FILENO, kClear);
}

}  // namespace kiv_veded
