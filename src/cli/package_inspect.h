// package-inspect: the plain-text report of an application package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.h"
#include "support/result.h"

namespace kiv_veded {

// Prints the summary line, then with `bindings` one line per tensor binding, then with `tile`
// the layout of that physical tile. A file that cannot be opened is the bare OS error.
kiv_support::Result<void, kiv_support::AnyError> inspect_package(const std::string& package,
                                                                 bool bindings,
                                                                 std::optional<uint32_t> tile);

}  // namespace kiv_veded
