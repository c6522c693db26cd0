/*
 * Turns a MessageError, or one of its cause types, into text. message() puts a label for the kind
 * in front of the cause's own text. debug() gives the variant's name and its payload quoted by
 * json_string. Both rely on cause() and invalid_text(): the first four variants go through their
 * wrapped cause, and Invalid goes through its stored text.
 */
#include "message/message_error.h"

#include <fmt/format.h>

#include "support/text.h"

namespace kiv_message {

std::string Utf8Error::message() const {
  return fmt::format("invalid utf-8 sequence after {} valid bytes", valid_up_to_);
}

std::string NotInSchema::message() const {
  return fmt::format("Enum value or union discriminant {} was not present in the schema.", value_);
}

const std::string& MessageError::invalid_text() const {
  // A function-local static, so the reference returned for the variants that are not Invalid stays
  // valid after the call.
  static const std::string kNone;
  const auto* invalid = std::get_if<InvalidText>(&payload_);
  return invalid != nullptr ? invalid->text : kNone;
}

const kiv_support::ErrorBase* MessageError::cause() const {
  return std::visit(
      [](const auto& payload) -> const kiv_support::ErrorBase* {
        if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, InvalidText>) {
          return nullptr;
        } else {
          return &payload;
        }
      },
      payload_);
}

std::string MessageError::message() const {
  // Each case that dereferences cause() is a kind whose cause is never null; only Invalid falls
  // through to invalid_text().
  switch (kind()) {
    case Kind::Capnp:
      return "Cap'n Proto error: " + cause()->message();
    case Kind::Io:
      return "I/O error: " + cause()->message();
    case Kind::Utf8:
      return "invalid UTF-8 text: " + cause()->message();
    case Kind::SchemaEnum:
      return "unknown schema enum value: " + cause()->message();
    case Kind::Invalid:
      break;
  }
  return "invalid package: " + invalid_text();
}

std::string MessageError::debug() const {
  // Indexed by payload_.index(), so this order must match the variant's alternatives and Kind; for
  // example, index 4 gives "Invalid".
  static constexpr const char* kNames[] = {"Capnp", "Io", "Utf8", "SchemaEnum", "Invalid"};
  const std::string payload = kind() == Kind::Invalid ? invalid_text() : cause()->message();
  return fmt::format("{}({})", kNames[payload_.index()], kiv_support::json_string(payload));
}

}  // namespace kiv_message
