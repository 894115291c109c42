// panel/os_exceptions.h: the one place where an OS-layer error becomes the panel's exception.
//
// The panel's operations report failures as POCO exceptions: kPermissionDenied becomes
// Poco::NoPermissionException ("No permission"), kNotFound Poco::NotFoundException ("Not
// found"), every other kind Poco::SystemException ("System exception"), each with the panel's
// own message (and the detail after ": ", as POCO joins them); the OS layer's text goes to the
// log at trace priority. The service manager's errors are all system errors (kSystemOnly), as
// the service facility reports them. Thread-safe.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace Nelvor::Sync {

enum class ErrorKinds { kByKind, kSystemOnly };

[[noreturn]] void ThrowOsError(const hx::Error& error, const std::string& message,
                               const std::string& detail = {},
                               ErrorKinds kinds = ErrorKinds::kByKind);

// Throws when `status` holds an error, as ThrowOsError does.
void CheckOs(const hx::Status& status, const std::string& message, const std::string& detail = {},
             ErrorKinds kinds = ErrorKinds::kByKind);

}  // namespace Nelvor::Sync
