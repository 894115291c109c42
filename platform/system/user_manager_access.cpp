// The user manager's access control operations: the profile's lists of allowed and denied
// address ranges and the switch that lets every address in but the denied ones, the web access
// level, and the remote administration and SSL access switches. The two operations that open or
// close the server to everybody also need the form token.
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/IPAddress.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/config_manager.h"
#include "platform/data/ip_data.h"
#include "platform/data/network_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/readable_text.h"
#include "platform/util/rotating_token.h"

namespace Nelvor::System {

namespace {

constexpr const char* kRefused = "<success>0</success>";
constexpr const char* kNoRecords = "<meta> <totalrecords>0</totalrecords></meta>";

void logException(const Poco::Exception& e) {
  Poco::Logger::get("UserManager").error("Exception " + e.displayText());
}

// The record the form describes, when its addresses parse: a single address when the end is
// empty, else a range whose two ends are of one family.
std::optional<Data::IPData> makeIpRecord(const std::string& start, const std::string& end,
                                         int allowDeny) {
  Poco::Net::IPAddress first;
  Poco::Net::IPAddress last;  // the wildcard: no end
  if (!Poco::Net::IPAddress::tryParse(start, first)) return std::nullopt;
  if (!end.empty() && !Poco::Net::IPAddress::tryParse(end, last)) return std::nullopt;
  // The list reads a row's two addresses in the family its type names.
  if (!last.isWildcard() && last.family() != first.family()) return std::nullopt;
  const bool v6 = first.family() == Poco::Net::IPAddress::IPv6;
  return Data::IPData(v6 ? "IPV6" : "IPV4", first, last, static_cast<unsigned int>(allowDeny));
}

}  // namespace

void UserManager::changeIpAuthRecord(const Request& request, bool add) {
  std::unique_ptr<Poco::Net::HTMLForm> form;
  try {
    form = getRequestForm(request, false);
  } catch (const Poco::Exception&) {
    sendResponse(request, kRefused);
    return;
  }
  std::string start;
  std::string end;
  int allowDeny = 0;
  try {
    start = Util::sanitizeString(form->get("ipstart"), true);
    end = Util::sanitizeString(form->get("ipend"), true);
    allowDeny = Util::wholeInteger(Util::sanitizeString(form->get("allowed"), true));
  } catch (const Poco::Exception& e) {
    logException(e);
    sendResponse(request, kRefused);
    return;
  }
  bool done = false;
  // Only the allow list (1) and the deny list (0) exist.
  if (allowDeny == 0 || allowDeny == 1) {
    if (auto record = makeIpRecord(start, end, allowDeny)) {
      done = add ? networkManager->ipAuthRecordAdd(*record)
                 : networkManager->ipAuthRecordRemove(*record);
    }
  }
  sendResponse(request, done ? "<success>1</success>" : kRefused);
}

void UserManager::onAddIpAuthRec(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onAddIpAuthRec")) return;
  changeIpAuthRecord(request, true);
}

void UserManager::onDeleteIpAuthRec(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onDeleteIpAuthRec")) return;
  changeIpAuthRecord(request, false);
}

void UserManager::onGetIPAuthList(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetIPAuthList")) return;
  auto form = getRequestForm(request, false);
  int allowDeny = 0;
  try {
    allowDeny = Util::wholeInteger(form->get("allowed"));
  } catch (const Poco::Exception& e) {
    logException(e);
    sendResponse(request, std::string("<ipauthlist>") + kNoRecords + "</ipauthlist>");
    return;
  }
  std::vector<Data::IPData> records;
  std::string list = "<ipauthlist>";
  if (networkManager->ipAuthRecordsGet(records, static_cast<unsigned int>(allowDeny))) {
    list += "<meta> <totalrecords>" + std::to_string(records.size()) + "</totalrecords></meta>";
    for (const Data::IPData& record : records) {
      list += "<ipauthrecord><ipstart>" + record.getIPStart().toString() + "</ipstart><ipend>" +
              record.getIPEndText() + "</ipend></ipauthrecord>";
    }
  } else {
    list += kNoRecords;
  }
  list += "</ipauthlist>";
  sendResponse(request, list);
}

void UserManager::onIPAccessAllowAll(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onIPAccessAllowAll")) return;
  auto form = getRequestForm(request, true);
  answerWork(request, "ipaccessallowall", [&] {
    if (!formToken->isValid(form->get("token"))) throw Poco::InvalidAccessException("form token");
    configManager->setConfigValue("PROFILE", "IPAllowAll",
                                  Util::sanitizeString(form->get("enable"), true));
  });
}

void UserManager::onSetHTTPAccess(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onSetHTTPAccess")) return;
  auto form = getRequestForm(request, true);
  answerWork(request, "sethttpaccess", [&] {
    const std::string access = form->get("httpaccess");
    if (!formToken->isValid(form->get("token"))) throw Poco::InvalidAccessException("form token");
    // Any other level, "none" among them, leaves the level as it is.
    if (access == "all") networkManager->HTTPAccess(Defs::HTTP_ACCESS_ALL);
    if (access == "local") networkManager->HTTPAccess(Defs::HTTP_ACCESS_LOCAL);
  });
}

void UserManager::onGetRemoteAdmin(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetRemoteAdmin")) return;
  answerSwitchSetting(request, "getremoteadmin", "RemoteAdmin");
}

void UserManager::onSetRemoteAdmin(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onSetRemoteAdmin")) return;
  storeSwitchSetting(request, "setremoteadmin", "RemoteAdmin");
}

void UserManager::onGetSSLAccess(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetSSLAccess")) return;
  answerSwitchSetting(request, "getsslaccess", "SSLAccess");
}

void UserManager::onSetSSLAccess(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onSetSSLAccess")) return;
  storeSwitchSetting(request, "setsslaccess", "SSLAccess");
}

}  // namespace Nelvor::System
