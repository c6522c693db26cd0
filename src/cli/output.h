// Results on standard output. A result that cannot be written is an error: the command must not
// end with status 0 when its output was lost (closed pipe, full disk).
#pragma once

#include <string_view>

#include "support/error.h"
#include "support/result.h"

namespace kiv_veded {

kiv_support::Result<void, kiv_support::AnyError> print_result(std::string_view text);

}  // namespace kiv_veded
