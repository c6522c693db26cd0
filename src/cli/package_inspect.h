// package-inspect: the plain-text report of an application package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.h"
#include "support/result.h"

namespace kiv_veded {

// What package-inspect prints besides the summary line.
struct PackageReport {
  bool bindings = false;         // one line per tensor binding
  bool calls = false;            // one line per host call
  std::optional<uint32_t> tile;  // the layout of this physical tile
};

// Prints the summary line, then the lines `report` asks for in the order of its members. A file
// that cannot be opened is the bare OS error.
kiv_support::Result<void, kiv_support::AnyError> inspect_package(const std::string& package,
                                                                 const PackageReport& report);

}  // namespace kiv_veded
