// util/caught_exception.h: the error line a worker thread writes for an exception that ended
// its work.
#pragma once

#include <string>

namespace Poco {
class Logger;
}  // namespace Poco

namespace Nelvor::Util {

// Writes the exception being handled at error level on `logger`: `where` + "Exception caught : "
// + its message for platform and POCO exceptions, `where` + "Unknown Exception caught : " for
// any other. Call it only inside a catch block.
void logCaughtException(Poco::Logger& logger, const std::string& where);

}  // namespace Nelvor::Util
