// misc/config_db_internal.h: helpers shared by the sources of ConfigDb (not installed).
#pragma once

#include <Poco/Logger.h>

#include <string>

#include "platform/wxsqlite3/exception.h"

namespace Nelvor::Misc::configdb {

inline Poco::Logger& log() { return Poco::Logger::get("UserManager"); }

// An SQL failure of an operation that logs the message alone.
inline void logFailure(const wxSQLite3Exception& e) { log().error(e.GetMessage()); }

// An SQL failure of an operation that logs its qualified name first.
inline void logFailure(const char* operation, const wxSQLite3Exception& e) {
  log().error(std::string("Nelvor::Misc::ConfigDb::") + operation + ":" + e.GetMessage());
}

}  // namespace Nelvor::Misc::configdb
