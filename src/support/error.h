// Error values with cause chains. Each module's error type derives from ErrorBase: it has a
// display message and optionally a source, the next error of the chain. The front end walks the
// chain to print a report; library code never prints.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv_support {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string message() const = 0;
  virtual const ErrorBase* source() const { return nullptr; }
};

// An I/O failure: an operating-system error number, or a library's own text (for example a
// decoder's error name) where no errno exists.
class IoError final : public ErrorBase {
 public:
  static IoError from_errno(int code) { return IoError(code, {}); }
  // errno as it stands right now.
  static IoError last_os_error();
  static IoError other(std::string text) { return IoError(std::nullopt, std::move(text)); }

  std::optional<int> os_code() const { return code_; }
  // "<system text> (os error N)", or the text of an `other` error.
  std::string message() const override;

 private:
  IoError(std::optional<int> code, std::string text) : code_(code), text_(std::move(text)) {}
  std::optional<int> code_;
  std::string text_;
};

// The C library's description of an error number.
std::string os_error_text(int code);

// A type-erased, shareable error: what the front end receives from every handler.
class AnyError {
 public:
  template <class E>
  requires std::is_base_of_v<ErrorBase, std::decay_t<E>> AnyError(E&& e)
      : error_(std::make_shared<std::decay_t<E>>(std::forward<E>(e))) {}

  const ErrorBase& get() const { return *error_; }
  std::string message() const { return error_->message(); }

 private:
  std::shared_ptr<const ErrorBase> error_;
};

// A fixed message over an optional cause: "read kernel.o" over the OS error.
class ContextError final : public ErrorBase {
 public:
  ContextError(std::string context, AnyError cause)
      : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string message() const override { return context_; }
  const ErrorBase* source() const override { return &cause_->get(); }

 private:
  std::string context_;
  std::optional<AnyError> cause_;
};

// A message with no cause.
class MessageError final : public ErrorBase {
 public:
  explicit MessageError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// Wraps any error in a context message.
inline AnyError with_context(std::string context, AnyError cause) {
  return ContextError(std::move(context), std::move(cause));
}

}  // namespace kiv_support
