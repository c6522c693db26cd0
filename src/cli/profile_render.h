// profile-render: a profile as one self-contained HTML page, the page template with the
// profile's data embedded as one JSON literal.
#pragma once

#include <string_view>

#include "profile/profile.h"
#include "support/error.h"
#include "support/large_buffer.h"
#include "support/progress.h"
#include "support/result.h"

namespace kiv_veded {

// The page template, embedded at build time; it holds the placeholder exactly once.
extern const std::string_view kProfilePageTemplate;
inline constexpr std::string_view kProfileJsonPlaceholder = "__PROFILE_JSON__";

// Text built in huge-page memory (support/anonymous_memory.h): pages grow by remapping, never
// by copying.
class PageText {
 public:
  std::string_view text() const { return {reinterpret_cast<const char*>(buffer_.data()), size_}; }
  size_t size() const { return size_; }

  // Makes room for `more` bytes after the current end.
  kiv_support::Result<void, kiv_support::IoError> reserve(size_t more);
  // Appends without checking the room; callers reserve first.
  void put(std::string_view bytes);
  void put(char c) { buffer_.data()[size_++] = static_cast<uint8_t>(c); }
  void put_u64(uint64_t value);
  // A JSON string for a page script (kiv_support::write_script_json_escaped): no text can close
  // the script element. Needs 6 * size + 2 bytes of room.
  void put_script_string(std::string_view text);

 private:
  kiv_support::LargeBuffer buffer_;
  size_t size_ = 0;
};

// The profile document as compact JSON with members in ascending key order, escaped for a
// script element. Each tile written is reported to `progress`.
kiv_support::Result<void, kiv_support::IoError> append_profile_json(
    PageText& out, const kiv_profile::ProfileReport& report,
    kiv_support::Progress& progress = kiv_support::no_progress());

kiv_support::Result<PageText, kiv_support::IoError> render_profile_html(
    const kiv_profile::ProfileReport& report,
    kiv_support::Progress& progress = kiv_support::no_progress());

}  // namespace kiv_veded
