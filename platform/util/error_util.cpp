// ErrorUtil: commits error logs into the folder of the settings, while error logs are enabled; a
// message attached to a log is stored with its secrets masked.
#include <Poco/Logger.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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
// A copy of the message whose fields that hold secrets (passwords, pass phrases, secrets, tokens,
// keys: by name, in every section) carry the mask instead: the log goes to disk.
std::shared_ptr<Data::Message> maskedCopy(const Data::Message& message) {
  auto copy = std::make_shared<Data::Message>(message);
  Data::VariantTable& sections = copy->getVariantTable();
  std::vector<std::pair<std::string, std::string>> secrets;  // section, field
  for (const auto& [section, row] : sections.rows()) {
    for (const auto& field : row.entries()) {
      if (Misc::isSecretFieldName(field.first)) secrets.emplace_back(section, field.first);
    }
  }
  for (const auto& [section, field] : secrets) {
    sections[section][field] = Data::VariantField(Misc::kMaskedValue);
  }
  return copy;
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
    maskedCopy(*message)->flatten(bytes);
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
