/*
 * Turns an ElfError into text: a message prefixed by its kind, a debug form naming the variant
 * around the payload's own debug text, the wrapped I/O or reader error as its source, and the raw
 * text of Tool and Link errors. Each method reads the payload alternative that the kind selects.
 */
#include "elf/elf_error.h"

#include <fmt/format.h>

#include "support/text.h"

namespace kiv_elf {

namespace {

// IoError has no debug form of its own: show an OS error by its number and text, any other by
// its text.
std::string io_error_debug(const kiv_support::IoError& error) {
  // An OS error prints as Os { code: 13, message: "..." }, with the text looked up from the code;
  // the doubled braces are literal braces in fmt.
  if (const auto code = error.os_code())
    return fmt::format("Os {{ code: {}, message: {} }}", *code,
                       kiv_support::quoted(kiv_support::os_error_text(*code)));
  return "Other(" + kiv_support::quoted(error.message()) + ")";
}

}  // namespace

std::string ElfError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + std::get<kiv_support::IoError>(payload_).message();
    case Kind::Object:
      return "object error: " + std::get<ReaderError>(payload_).message();
    case Kind::Tool:
      return "tool failed: " + std::get<std::string>(payload_);
    case Kind::Link:
      return "link error: " + std::get<std::string>(payload_);
  }
  // Reached only if kind_ holds a value outside the four enumerators.
  return {};
}

const kiv_support::ErrorBase* ElfError::source() const {
  // The returned pointer points into payload_, so it is valid only while this error lives.
  if (const auto* io = std::get_if<kiv_support::IoError>(&payload_)) return io;
  if (const auto* reader = std::get_if<ReaderError>(&payload_)) return reader;
  return nullptr;
}

std::string ElfError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + io_error_debug(std::get<kiv_support::IoError>(payload_)) + ")";
    case Kind::Object:
      return "Object(" + std::get<ReaderError>(payload_).debug() + ")";
    case Kind::Tool:
      return "Tool(" + kiv_support::quoted(std::get<std::string>(payload_)) + ")";
    case Kind::Link:
      return "Link(" + kiv_support::quoted(std::get<std::string>(payload_)) + ")";
  }
  return {};
}

std::string_view ElfError::text() const {
  // The view refers into payload_ and dangles once the error is destroyed or moved from.
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return {};
}

}  // namespace kiv_elf
