// A JSON writer for the reports' exact layout: pretty-printed with two-space indentation,
// members in the order they are written, doubles in the reports' shortest form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/text.h"

namespace kiv_profile {

// A finite double in the shortest form that reads back as the same value: plain notation with
// a fractional part when the decimal exponent lies in [-5, 15] (0.0, 2.0, 0.00015), otherwise
// the digits with a point after the first, "e" and a signed exponent (1e+16, 2.5e-7). A value
// that is not finite is written as null.
void append_json_double(std::string& out, double value);
std::string json_double(double value);

// Writes members and elements one per line; `open` and `close` track the indentation and
// whether a comma is due.
class PrettyWriter {
 public:
  std::string take() { return std::move(out_); }
  // The text written so far, which a caller may send on and clear between values.
  std::string& text() { return out_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view name) {
    separate();
    kiv_support::append_json_string(out_, name);
    out_ += ": ";
    after_key_ = true;
  }
  void value(uint64_t v) {
    separate();
    out_ += std::to_string(v);
  }
  void value(int64_t v) {
    separate();
    out_ += std::to_string(v);
  }
  void value(const char* v) { value(std::string_view(v)); }
  void value(bool v) {
    separate();
    out_ += v ? "true" : "false";
  }
  void value(double v) {
    separate();
    append_json_double(out_, v);
  }
  void value(std::string_view v) {
    separate();
    kiv_support::append_json_string(out_, v);
  }
  void null() {
    separate();
    out_ += "null";
  }

 private:
  // Before any value or key: a comma after a sibling, then a new line and the indentation
  // (nothing after a key, whose value stays on its line).
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  }
  void open(char bracket) {
    separate();
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) {
      out_ += '\n';
      out_.append(depth_ * 2, ' ');
    }
    out_ += bracket;
    first_ = false;
  }

  std::string out_;
  size_t depth_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace kiv_profile
