#include "support/text.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace kiv_support {

std::string hex(uint64_t value) {
  return fmt::format("0x{:x}", value);
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 if it is malformed.
// Overlong forms, surrogates and code points above U+10FFFF are malformed.
size_t utf8_sequence(std::string_view text, size_t i, uint32_t* code_point) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  size_t length;
  uint32_t cp;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return length;
}

}  // namespace

Utf8Sequence utf8_sequence_at(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {1, true};
  // Length of the sequence and the range its second byte must lie in: no overlong forms, no
  // surrogates, nothing above U+10FFFF.
  size_t length = 0;
  unsigned low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  size_t k = 1;
  for (; k < length && i + k < text.size(); ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {k, false};
  }
  return {k, k == length};
}

size_t utf8_valid_up_to(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (text.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == text.size()) break;
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (!seq.valid) return i;
    i += seq.length;
  }
  return text.size();
}

bool is_valid_utf8(std::string_view text) {
  return utf8_valid_up_to(text) == text.size();
}

std::string lossy_utf8(std::string_view text) {
  const size_t valid = utf8_valid_up_to(text);
  std::string out(text.substr(0, valid));
  for (size_t i = valid; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (seq.valid) {
      out.append(text.substr(i, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

namespace {

// The escapes of the quoted form: line feed, carriage return and tab as \n \r \t, other control
// characters (C0, DEL, C1) and the line and paragraph separators as \u{hex}; with `quote`, also `"`
// and `\` behind a backslash and bytes that are not UTF-8 as U+FFFD. Without it, such bytes pass as
// they are: none of them is a control character.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0x80) {
      n = utf8_sequence(text, i, &cp);
      if (n == 0) {
        // Not UTF-8: show the byte as a replacement character rather than pass it on.
        if (quote) {
          out += "\xEF\xBF\xBD";
        } else {
          out += static_cast<char>(c);
        }
        ++i;
        continue;
      }
    }
    switch (cp) {
      case '"':
      case '\\':
        if (quote) out += '\\';
        out += static_cast<char>(cp);
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // U+2028 and U+2029 end a line for readers that split lines the Unicode way.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, true);
  out += '"';
}

void append_control_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, false);
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xF]};
        out.append(escape, 6);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_escaped(out, text);
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

namespace {

// The escapes that keep JSON text inside a script element, the only copy of them.
struct ScriptEscape {
  char byte;
  std::string_view escape;
};
constexpr ScriptEscape kScriptEscapes[] = {{'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"}};

// Per byte, its escape in a JSON string for a script element; empty for a byte written as it is.
struct Escape {
  char text[6];
  uint8_t size;
  std::string_view view() const { return {text, size}; }
};
constexpr std::array<Escape, 256> kScriptJsonEscapes = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<Escape, 256> table{};
  const auto set = [&](unsigned char c, std::string_view escape) {
    for (size_t i = 0; i < escape.size(); ++i) table[c].text[i] = escape[i];
    table[c].size = static_cast<uint8_t>(escape.size());
  };
  for (unsigned char c = 0; c < 0x20; ++c) {
    const char escape[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xF]};
    set(c, std::string_view(escape, 6));
  }
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('"', "\\\"");
  set('\\', "\\\\");
  for (const ScriptEscape& e : kScriptEscapes) set(static_cast<unsigned char>(e.byte), e.escape);
  return table;
}();

char* put_bytes(char* out, std::string_view bytes) {
  if (bytes.empty()) return out;  // an empty view may have no storage at all
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

char* write_script_json_escaped(char* out, std::string_view text) {
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const Escape& escape = kScriptJsonEscapes[static_cast<unsigned char>(text[i])];
    if (escape.size == 0) continue;
    out = put_bytes(out, text.substr(plain, i - plain));
    out = put_bytes(out, escape.view());
    plain = i + 1;
  }
  return put_bytes(out, text.substr(plain));
}

void append_script_safe_json(std::string& out, std::string_view json) {
  out.reserve(out.size() + json.size());
  for (const char c : json) {
    const ScriptEscape* escape = nullptr;
    for (const ScriptEscape& e : kScriptEscapes)
      if (e.byte == c) escape = &e;
    if (escape == nullptr) {
      out += c;
    } else {
      out += escape->escape;
    }
  }
}

}  // namespace kiv_support
