// The error type of the kiv_elf module. Reading, inspecting, linking and compiling kernel objects
// all fail with an ElfError: an I/O or ELF-reader failure wrapped as its cause, or a text of our
// own for a failed SDK tool or a link that cannot be made.
#pragma once

#include <string>
#include <variant>

#include "elf/elf_reader.h"
#include "support/error.h"

namespace kiv_elf {

class ElfError final : public kiv_support::ErrorBase {
 public:
  enum class Kind { Io, Object, Tool, Link };

  static ElfError io(kiv_support::IoError error) { return ElfError(std::move(error)); }
  static ElfError object(ReaderError error) { return ElfError(std::move(error)); }
  static ElfError tool(std::string text) { return ElfError(Kind::Tool, std::move(text)); }
  static ElfError link(std::string text) { return ElfError(Kind::Link, std::move(text)); }

  // Lower-layer failures pass upward unchanged in meaning.
  ElfError(kiv_support::IoError error) : kind_(Kind::Io), payload_(std::move(error)) {}
  ElfError(ReaderError error) : kind_(Kind::Object), payload_(std::move(error)) {}

  Kind kind() const { return kind_; }
  // "I/O error: ...", "object error: ...", "tool failed: ..." or "link error: ...".
  std::string message() const override;
  // The wrapped IoError or ReaderError; none for Tool and Link.
  const kiv_support::ErrorBase* source() const override;
  // The variant name and the payload's debug form in parentheses: Link("text").
  std::string debug() const;

  // The text of a Tool or Link error; empty for the others.
  std::string_view text() const;

 private:
  ElfError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<kiv_support::IoError, ReaderError, std::string> payload_;
};

}  // namespace kiv_elf
