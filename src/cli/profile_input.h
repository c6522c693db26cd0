// What the profile commands share: opening and reading the profile file, and showing
// paths in result lines.
#pragma once

#include <string>
#include <string_view>

#include "profile/profile.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_veded {

// Opens `path` (a failure is the bare OS error) and reads it with ProfileReport::read (its
// MessageError unchanged).
kiv_support::Result<kiv_profile::ProfileReport, kiv_support::AnyError> read_profile_file(
    const std::string& path);

// The path as given, with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
std::string display_path(std::string_view path);

}  // namespace kiv_veded
