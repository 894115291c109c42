// The user manager's configuration-item and log operations: the profile's short list of
// per-profile settings, the platform log file as a download, and the level of every logger.
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "platform/data/config_manager.h"
#include "platform/data/variant.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

// The key of every row these operations touch.
constexpr std::string_view kProfileKey = "PROFILE";

// The rows "getconfigitem" reads.
constexpr std::array<std::string_view, 10> kReadableItems = {
    "IPAllowAll", "AutoUpdate", "ShowGS",   "RemoteAccess",    "RemoteAccessAllowAll",
    "ShowNW",     "ShowGRPS",   "ShowList", "ExplorerBitRate", "ExplorerAudioVolumeLevel"};
// The rows "setconfigitem" writes with any text; the other writable rows are switches.
constexpr std::array<std::string_view, 2> kFreeItems = {"ExplorerBitRate",
                                                        "ExplorerAudioVolumeLevel"};
constexpr std::array<std::string_view, 5> kSwitchItems = {"AutoUpdate", "ShowGS", "ShowNW",
                                                          "ShowGRPS", "ShowList"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& name) {
  for (std::string_view known : names) {
    if (known == name) return true;
  }
  return false;
}

// The level names of the loggers in their order of rising detail.
constexpr std::array<std::pair<std::string_view, int>, 8> kLogLevels = {{{"fatal", 1},
                                                                         {"critical", 2},
                                                                         {"error", 3},
                                                                         {"warning", 4},
                                                                         {"notice", 5},
                                                                         {"information", 6},
                                                                         {"debug", 7},
                                                                         {"trace", 8}}};
constexpr int kDefaultLogLevel = 6;

// The level a name stands for; the comparison is exact, and any other text is "information".
int logLevelNumber(const std::string& name) {
  for (const auto& [known, number] : kLogLevels) {
    if (known == name) return number;
  }
  return kDefaultLogLevel;
}

std::string cleaned(const std::string& text) { return Util::sanitizeString(text, true); }

}  // namespace

void UserManager::onGetConfigItem(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetConfigItem")) return;
  const std::string empty = "<configitems></configitems>";
  std::string key;
  std::string name;
  std::string defaultValue;
  try {
    auto form = getRequestForm(request, false);
    key = cleaned(form->get("key"));
    name = cleaned(form->get("name"));
    defaultValue = cleaned(form->get("defaultvalue"));
  } catch (const Poco::NotFoundException&) {
    sendResponse(request, empty);
    return;
  }
  if (key != kProfileKey || !listed(kReadableItems, name)) {
    Poco::Logger::get("UserManager").error("USM: Bad Input for Get Config Item");
    sendResponse(request, empty);
    return;
  }
  const std::string value = configManager->getConfigValue(key, name, defaultValue);
  sendResponse(request, "<configitems><configitem><key>" + key + "</key><name>" +
                            Misc::encodeXml(name) + "</name><value>" + Misc::encodeXml(value) +
                            "</value></configitem></configitems>");
}

void UserManager::onSetConfigItem(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onSetConfigItem")) return;
  const std::string refused = Util::HTTP::getXMLResult("configsettings", 0, "");
  std::string key;
  std::string name;
  std::string value;
  try {
    auto form = getRequestForm(request, false);
    key = cleaned(form->get("key"));
    name = cleaned(form->get("name"));
    value = cleaned(form->get("value"));
  } catch (const Poco::NotFoundException&) {
    sendResponse(request, refused);
    return;
  }
  const bool isSwitch = listed(kSwitchItems, name);
  if (key != kProfileKey || !(isSwitch || listed(kFreeItems, name))) {
    Poco::Logger::get("UserManager").error("USM: Bad Input for Set Config Item");
    sendResponse(request, refused);
    return;
  }
  if (isSwitch && value != "0" && value != "1") {
    sendResponse(request, refused);
    return;
  }
  configManager->setConfigValue(key, name, value);
  sendResponse(request, Util::HTTP::getXMLResult("configsettings", 1, ""));
}

// Nothing of the request but its token reaches the answer: the one current log file is sent.
void UserManager::onGetLogFile(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetLogFile")) return;
  Request send = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  Data::VariantRow& response = (*send)["HTTPResponse"];
  response["Content-Disposition"] = Data::VariantField("attachment; filename=\"nelvor.log\"");
  response["Content-Type"] = Data::VariantField("application/octet-stream");
  response["SEND_FILE"] = Data::VariantField(
      Util::joinWindowsPath(Util::joinWindowsPath(appRoot, "logs"), "nelvor.log"));
  (*send)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
  dispatcher->postMessage(send);
}

void UserManager::onGetLogLevel(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetLogLevel")) return;
  // The stored text is whatever "setloglevel" received, so it is escaped like any other text.
  const std::string level = Nelvor::Settings()->getSetting("LogLevel").getString();
  sendResponse(request, "<settings><loglevel><level>" + Misc::encodeXml(level) +
                            "</level></loglevel></settings>");
}

// The text is stored as received, also when it names no level: the loggers then run at
// "information", and the start-up falls back to that level for the stored text.
void UserManager::onSetLogLevel(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onSetLogLevel")) return;
  std::string text;
  try {
    text = getRequestForm(request, false)->get("log");
  } catch (const Poco::NotFoundException&) {
    sendResponse(request, Util::HTTP::getXMLResult("setloglevel", 0, ""));
    return;
  }
  Poco::Logger::setLevel("", logLevelNumber(text));
  auto& settings = Nelvor::Settings()->getConfigEx();
  settings->setValue("LogLevel", Data::VariantField(text));
  settings->save();
  sendResponse(request, Util::HTTP::getXMLResult("setloglevel", 1, text));
}

}  // namespace Nelvor::System
