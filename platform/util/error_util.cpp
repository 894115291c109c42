// ErrorUtil: commits error logs into the folder of the settings, while error logs are enabled.
#include <Poco/Logger.h>

#include "platform/data/message.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/util/error_log.h"

namespace Nelvor::Util {

namespace {
// The error-log folder while error logs are enabled; empty otherwise (also before the settings
// are loaded).
std::string enabledFolder() {
  try {
    if (!Nelvor::Settings()->getSetting("EnableErrorLog").getBool()) return "";
    return Nelvor::Settings()->getSetting("ErrorLogRoot").getString();
  } catch (...) {
    return "";
  }
}
}  // namespace

void ErrorUtil::cleanErrorLogs() {
  std::string folder = enabledFolder();
  if (!folder.empty()) ErrorLog::cleanErrorLogs(folder);
}

void ErrorUtil::commitLog(ErrorLog& log) {
  std::string folder = enabledFolder();
  if (folder.empty()) return;
  try {
    log.commit(folder);
  } catch (const std::exception& e) {
    Poco::Logger::get("root").error(std::string("Nelvor::Util::ErrorUtil::commitLog ") + e.what());
  } catch (...) {
  }
}

void ErrorUtil::commitLog(std::shared_ptr<ErrorLog> log) {
  if (log) commitLog(*log);
}

void ErrorUtil::commitLogWithMessage(std::shared_ptr<ErrorLog>& log, const std::string& source,
                                     std::shared_ptr<Data::Message>& message) {
  std::string folder = enabledFolder();
  if (folder.empty() || !log || !message) return;
  try {
    std::shared_ptr<Data::RawData> bytes;
    message->flatten(bytes);
    log->addErrorRecord(source, "Message", bytes->getRawData(), bytes->getTotalBytes(),
                        ErrorLog::kMessageCode);
    log->commit(folder);
  } catch (const std::exception& e) {
    Poco::Logger::get("root").error(std::string("Nelvor::Util::ErrorUtil::commitLogWithMessage ") +
                                    e.what());
  } catch (...) {
  }
}

}  // namespace Nelvor::Util
