// MessageError: what reading or checking an application package or a cycle profile can fail with
// (kiv_package::PackageError and kiv_profile::MessageError are this type). Four variants wrap
// a lower-layer cause (Cap'n Proto reader, I/O, UTF-8, an enumeration value the schema does not
// know); Invalid carries one of the reader's fixed lower-case texts and has no cause.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "support/error.h"

namespace kiv_message {

// A failure reported by the Cap'n Proto reader (framing, bounds, limits), with its description.
class CapnpError final : public kiv_support::ErrorBase {
 public:
  explicit CapnpError(std::string description) : description_(std::move(description)) {}
  std::string message() const override { return description_; }

 private:
  std::string description_;
};

// A text field that is not valid UTF-8; `valid_up_to` is the length of its valid prefix.
class Utf8Error final : public kiv_support::ErrorBase {
 public:
  explicit Utf8Error(size_t valid_up_to) : valid_up_to_(valid_up_to) {}
  size_t valid_up_to() const { return valid_up_to_; }
  std::string message() const override;

 private:
  size_t valid_up_to_;
};

// An enumeration field whose raw 16-bit value names no enumerator of the schema.
class NotInSchema final : public kiv_support::ErrorBase {
 public:
  explicit NotInSchema(uint16_t value) : value_(value) {}
  uint16_t value() const { return value_; }
  std::string message() const override;

 private:
  uint16_t value_;
};

class MessageError final : public kiv_support::ErrorBase {
 public:
  enum class Kind { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // Each cause converts implicitly into its variant.
  MessageError(CapnpError cause) : payload_(std::move(cause)) {}
  MessageError(kiv_support::IoError cause) : payload_(std::move(cause)) {}
  MessageError(Utf8Error cause) : payload_(std::move(cause)) {}
  MessageError(NotInSchema cause) : payload_(std::move(cause)) {}
  static MessageError invalid(std::string text) {
    return MessageError(InvalidText{std::move(text)});
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  // The Invalid variant's text ("" for the other variants).
  const std::string& invalid_text() const;
  // The wrapped cause of the first four variants, null for Invalid.
  const kiv_support::ErrorBase* cause() const;

  std::string message() const override;
  const kiv_support::ErrorBase* source() const override { return cause(); }
  // Variant name and payload, as in Invalid("application has no tiles").
  std::string debug() const;

 private:
  struct InvalidText {
    std::string text;
  };
  explicit MessageError(InvalidText text) : payload_(std::move(text)) {}

  std::variant<CapnpError, kiv_support::IoError, Utf8Error, NotInSchema, InvalidText> payload_;
};

}  // namespace kiv_message
