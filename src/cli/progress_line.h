// The front end's one-line progress display. It is drawn on standard error, and only when that
// is a terminal (not "dumb") and NO_PROGRESS is unset or empty. Work that ends within half a
// second shows nothing; after that the line is redrawn at most ten times a second, cut to the
// terminal's width as it stands at each draw so that it never wraps (nothing below eight
// columns), and it is cleared when the work ends, so the screen is left as it would be without
// it. Standard output and the log are never written; a log line written while the line is
// drawn clears it first.
//
// The terminal and the clock are parameters, so that the drawing can be watched byte for byte
// on a terminal of any width and at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/progress.h"

namespace kiv_veded {

// Set and not empty, no progress line is drawn.
inline constexpr const char* kNoProgressVariable = "NO_PROGRESS";

// Whether a line is drawn, from NO_PROGRESS's and TERM's values (null when unset) and whether
// standard error is a terminal.
bool progress_wanted(const char* no_progress, const char* term, bool is_terminal);

// Where the line is drawn: a terminal's width and its byte stream. It remembers the line it
// shows, so that the next draw or a clear takes it off whatever the width became since.
class ProgressTerminal {
 public:
  virtual ~ProgressTerminal() = default;

  // Shows `text` (ASCII, one column a byte) in place of the line shown before, cut to the
  // width less one column; on a terminal narrower than eight columns only clears.
  void draw(std::string_view text);
  // Takes the line off the screen, if one is shown; the cursor ends at the start of its row.
  void clear();

 protected:
  // The width now, 0 when the terminal does not say.
  virtual size_t columns() = 0;
  virtual void write(std::string_view bytes) = 0;

 private:
  // The columns of the line on the screen now (0: none); a log sink may clear from another
  // thread.
  std::atomic<size_t> drawn_columns_{0};
};

// The terminal behind standard error.
ProgressTerminal& standard_error_terminal();

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

class ProgressLine final : public kiv_support::Progress {
 public:
  // "load: 12/32 tile batches"; bytes reported are added as ", 4.0 MiB moved". Drawn on
  // standard error when progress_wanted says so, by the steady clock.
  ProgressLine(std::string_view what, std::string_view unit);
  // Drawn on `terminal` (null: nowhere) by `clock`.
  ProgressLine(std::string_view what, std::string_view unit, ProgressTerminal* terminal,
               ProgressClock clock);
  ~ProgressLine() override { finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void units(uint64_t done, uint64_t total) override;
  void bytes(uint64_t count) override;
  // Clears the line; later reports draw nothing.
  void finish();

 private:
  void report();

  std::string what_;
  std::string unit_;
  ProgressTerminal* terminal_;
  ProgressClock clock_;
  std::chrono::steady_clock::time_point next_draw_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  uint64_t bytes_ = 0;
};

// Clears the progress line on standard error if one is drawn, so that other output to the
// terminal starts on a clean line; the next report draws it again.
void clear_progress_line();

}  // namespace kiv_veded
