// A value-or-error return type. Every fallible operation in the project returns one of these
// instead of throwing; std::expected is not usable because clang 14 cannot read g++ 12's header.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kiv_support {

// Wraps an error so that Result's constructor can tell it from a value of the same type.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Err<G> e)
      : state_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return *std::get_if<1>(&state_);
  }
  const E& error() const& {
    assert(!ok());
    return *std::get_if<1>(&state_);
  }
  E&& error() && {
    assert(!ok());
    return std::move(*std::get_if<1>(&state_));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Err<G> e)
      : error_(std::in_place, E(std::move(e.error))) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace kiv_support

// Evaluates a Result; on error returns it (converted to the enclosing function's error type).
#define KIV_TRY_CONCAT_(a, b) a##b
#define KIV_TRY_NAME_(line) KIV_TRY_CONCAT_(kiv_try_result_, line)
#define KIV_TRY_VOID(expr)                                                          \
  do {                                                                              \
    auto&& kiv_try_r_ = (expr);                                                     \
    if (!kiv_try_r_.ok()) return ::kiv_support::err(std::move(kiv_try_r_).error()); \
  } while (0)
// KIV_TRY(auto x, expr): declares x with the value of expr, or returns its error.
#define KIV_TRY(decl, expr)                                                \
  auto&& KIV_TRY_NAME_(__LINE__) = (expr);                                 \
  if (!KIV_TRY_NAME_(__LINE__).ok())                                       \
    return ::kiv_support::err(std::move(KIV_TRY_NAME_(__LINE__)).error()); \
  decl = std::move(KIV_TRY_NAME_(__LINE__)).value()
