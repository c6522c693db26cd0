// System calls issued one way, in the spirit of KJ's KJ_SYSCALL: the call is repeated while it
// fails with EINTR (a signal arrived before it did anything), then its result is reported as a
// value: what it returned, or the OS error it failed with, taken from errno at once.
//
//   KIV_TRY(const ssize_t n, KIV_SYSCALL(::read(fd, buffer, size)));
#pragma once

#include <cerrno>
#include <type_traits>

#include "support/error.h"
#include "support/result.h"

namespace kiv_support {

// `call` returns a signed integer that is negative exactly when it failed and set errno, as the
// system's calls do.
template <class Call>
Result<std::invoke_result_t<Call&>, IoError> retry_syscall(Call&& call) {
  using Value = std::invoke_result_t<Call&>;
  static_assert(std::is_integral_v<Value> && std::is_signed_v<Value>);
  while (true) {
    const Value result = call();
    if (result >= 0) return result;
    if (errno != EINTR) return err(IoError::last_os_error());
  }
}

}  // namespace kiv_support

#define KIV_SYSCALL(...) ::kiv_support::retry_syscall([&] { return __VA_ARGS__; })
