// The front end's one-line progress display. It is drawn on standard error, and only when that
// is a terminal (not "dumb") and NO_PROGRESS is unset or empty. Work that ends within half a
// second shows nothing; after that the line is redrawn at most ten times a second, cut to the
// terminal's width as it stands at each draw so that it never wraps (nothing below eight
// columns), and it is cleared when the work ends, so the screen is left as it would be without
// it. Standard output
// and the log are never written; a log line written while the line is drawn clears it first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/progress.h"

namespace kiv_veded {

// Set and not empty, no progress line is drawn.
inline constexpr const char* kNoProgressVariable = "NO_PROGRESS";

class ProgressLine final : public kiv_support::Progress {
 public:
  // "load: 12/32 tile batches"; bytes reported are added as ", 4.0 MiB moved".
  ProgressLine(std::string_view what, std::string_view unit);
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
  bool enabled_;
  std::chrono::steady_clock::time_point next_draw_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  uint64_t bytes_ = 0;
};

// Clears the progress line if one is drawn, so that other output to the terminal starts on a
// clean line; the next report draws it again.
void clear_progress_line();

}  // namespace kiv_veded
