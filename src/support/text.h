// Text forms shared by every report: hexadecimal, the quoted form of names, the list form of
// numbers, JSON strings and UTF-8 checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv_support {

// "0x" and lower-case digits without leading zeros: 0 gives "0x0".
std::string hex(uint64_t value);

// The text in double quotes; `"` and `\` escaped with a backslash, line feed, carriage return
// and tab as \n \r \t, other control characters and U+2028, U+2029 (line breaks to some
// readers) as \u{hex}.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);
// The text without quotes, only its control characters escaped as in the quoted form, so that
// it cannot break or repaint the line it is written in.
void append_control_escaped(std::string& out, std::string_view text);

// "[1, 2, 3]"; an empty list is "[]".
template <class T>
std::string list_form(std::span<const T> values);

// JSON string: `"` and `\` escaped, \b \f \n \r \t short, other controls below 0x20 as \u00xx;
// everything else, "/" and non-ASCII included, as it is.
void append_json_string(std::string& out, std::string_view text);
// The same escapes without the enclosing quotes; a text escaped in pieces gives the same bytes
// as escaped whole.
void append_json_escaped(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// JSON placed in an HTML script element: "<", ">" and "&" written as \u003c, \u003e, \u0026,
// so that no text in it can end the element or open a comment there. JSON has these characters
// only inside strings, where the escapes read back as the same text.
//
// A JSON string's content escaped as by append_json_escaped and for the script element at once:
// at most six bytes for each byte of `text`, written from `out`; returns the end of what was
// written.
char* write_script_json_escaped(char* out, std::string_view text);
// A JSON text made safe for a script element: only "<", ">" and "&" are replaced.
void append_script_safe_json(std::string& out, std::string_view json);

// One step of a UTF-8 scan at a byte offset: a well-formed sequence (`valid`) and its length,
// or the maximal ill-formed subsequence that starts there (at least one byte). Overlong forms,
// surrogates and code points above U+10FFFF are ill-formed.
struct Utf8Sequence {
  size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view text, size_t offset);

// Length of the longest well-formed UTF-8 prefix of `text`.
size_t utf8_valid_up_to(std::string_view text);
bool is_valid_utf8(std::string_view text);

// `text` with each maximal ill-formed subsequence replaced by U+FFFD: how paths and names from
// outside are displayed.
std::string lossy_utf8(std::string_view text);

template <class T>
std::string list_form(std::span<const T> values) {
  std::string out = "[";
  bool first = true;
  for (const T& v : values) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(v);
  }
  out += ']';
  return out;
}

}  // namespace kiv_support
