// PackageError: what reading or checking an application package can fail with. It is the
// message module's error value; the package module adds the fixed texts of its Invalid variant.
#pragma once

#include "message/message_error.h"

namespace kiv_package {

using PackageError = kiv_message::MessageError;
using kiv_message::CapnpError;
using kiv_message::NotInSchema;
using kiv_message::Utf8Error;

}  // namespace kiv_package
