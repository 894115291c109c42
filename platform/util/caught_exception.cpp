#include "platform/util/caught_exception.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include "platform/data/exception.h"

namespace Nelvor::Util {

void logCaughtException(Poco::Logger& logger, const std::string& where) {
  try {
    throw;
  } catch (const Poco::Exception& e) {
    logger.error(where + "Exception caught : " + e.message());
  } catch (const Nelvor::Exception& e) {
    logger.error(where + "Exception caught : " + e.message());
  } catch (...) {
    logger.error(where + "Unknown Exception caught : ");
  }
}

}  // namespace Nelvor::Util
