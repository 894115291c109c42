/*
 * Turns a failed OS status into a thrown POCO exception: CheckOs returns quietly on success and
 * otherwise hands the error to ThrowOsError, which logs it and then throws.
 */
#include "panel/os_exceptions.h"

#include <Poco/Exception.h>

#include "panel/panel_log.h"

namespace Nelvor::Sync {

void ThrowOsError(const hx::Error& error, const std::string& message, const std::string& detail,
                  ErrorKinds kinds) {
  // Logged before any throw, because the exceptions below carry only message and detail, not the
  // error's own text.
  PanelLogger().trace(message + (detail.empty() ? "" : ": " + detail) + " (" + error.message() +
                      ")");
  // Must precede the kind checks, so that under kSystemOnly even a kNotFound error leaves as
  // SystemException.
  if (kinds == ErrorKinds::kSystemOnly) throw Poco::SystemException(message, detail);
  if (hx::is(error, hx::kPermissionDenied)) throw Poco::NoPermissionException(message, detail);
  if (hx::is(error, hx::kNotFound)) throw Poco::NotFoundException(message, detail);
  throw Poco::SystemException(message, detail);
}

void CheckOs(const hx::Status& status, const std::string& message, const std::string& detail,
             ErrorKinds kinds) {
  if (!status) ThrowOsError(status.error(), message, detail, kinds);
}

}  // namespace Nelvor::Sync
