// The user manager's network and relay operations: the network and relay switches, the relay
// address to use next and the relay's state, the local address the system advertises and the
// WAN/LAN redirect switch. The switches of configex.xml are on disk before the answer is sent.
#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Timespan.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/variant.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/system/user_manager.h"
#include "platform/util/clock.h"
#include "platform/util/host_addresses.h"
#include "platform/util/http.h"
#include "platform/util/po_manager.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

// Turns requests about the network, the relay and two stored settings into calls on the network
// manager or writes to the configuration file. Each handler first lets refuseUnauthenticated()
// turn the caller away, and returns at once if it did. Work that may fail runs inside
// answerWork(), which maps an exception to result 0, so helpers such as saveApplicationSetting()
// report failure by throwing. Reading handlers build their answer directly.
constexpr long long kSecondsPerDay = 86'400;

std::string translate(const std::string& text) {
  return Nelvor::PoManager()->getTranslation(text);
}

// The relay's expiry "YYYY-MM-DD hh:mm:ss" (UTC) as a time; false for any other text.
bool parseExpiry(const std::string& text, Poco::Timestamp& at) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // The count of 6 does not include %n, which is stored once the seconds have been read. Comparing
  // it with the length refuses text with anything after the seconds, and isValid() refuses dates
  // such as 30 February, which the pattern alone would let through.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      static_cast<std::size_t>(used) != text.size() ||
      !Poco::DateTime::isValid(year, month, day, hour, minute, second)) {
    return false;
  }
  at = Poco::DateTime(year, month, day, hour, minute, second).timestamp();
  return true;
}

// How long the relay may still be used: empty when it has expired, has less than a whole day
// left or has no readable expiry; whole days up to 30, then whole months of 30 days.
std::string relayTimeRemaining(const std::string& expiry, const Poco::Timestamp& now) {
  Poco::Timestamp at;
  if (expiry.empty() || !parseExpiry(expiry, at)) return "";
  // The difference is negative while the relay is still valid, and integer division cuts toward
  // zero. With 36 hours left it gives -1, shown as 1 day; with 12 hours left it gives 0, which
  // counts as no time remaining.
  const long long elapsedDays = (now - at) / Poco::Timestamp::resolution() / kSecondsPerDay;
  if (elapsedDays >= 0) return "";
  const long long days = -elapsedDays;
  if (days <= 30) return std::to_string(days) + translate(" days remaining");
  // Reached from 31 days on, so the result is at least 1. Part months are dropped: 59 days make 1
  // month, 60 make 2 and 100 make 3.
  const long long months = days / 30;
  if (months == 1) return translate("about ") + "1" + translate(" month remaining");
  return translate("about ") + std::to_string(months) + translate(" months remaining");
}

// Writes one application setting into configex.xml and saves the file; throws when it cannot.
void saveApplicationSetting(const std::string& name, const Data::VariantField& value) {
  auto& configEx = Nelvor::Settings()->getConfigEx();
  configEx->setValue(name, value);
  // save() reports failure by its return value. Throwing here lets answerWork() turn it into
  // result 0, so the caller is not told that a setting was stored when the file could not be
  // written.
  if (!configEx->save()) throw Poco::FileException("cannot write", configEx->path());
}

}  // namespace

void UserManager::answerWork(const Request& request, const std::string& type,
                             const std::function<void()>& work) {
  // The failure answer is made before the work starts and replaced after it has finished. Whatever
  // the work throws, one answer is sent, and it does not carry the reason.
  std::string answer = Util::HTTP::getXMLResult(type, 0, "");
  try {
    work();
    answer = Util::HTTP::getXMLResult(type, 1, "");
  } catch (...) {
    // The failure answer stands.
  }
  sendResponse(request, answer);
}

// The result code itself carries the switch: 1 is on and 0 is off. A 0 from here is therefore a
// value and not a failure, unlike the 0 from storeSwitchSetting().
void UserManager::answerSwitchSetting(const Request& request, const std::string& type,
                                      const std::string& setting) {
  const bool on = Nelvor::Settings()->getSetting(setting).getBool();
  sendResponse(request, Util::HTTP::getXMLResult(type, on ? 1 : 0, ""));
}

void UserManager::storeSwitchSetting(const Request& request, const std::string& type,
                                     const std::string& setting) {
  auto form = getRequestForm(request, true);
  answerWork(request, type, [&] {
    // Just the text "1" turns the switch on; any other value stores off. A form without "enable"
    // makes get() throw before anything is written, so the setting keeps its value and the answer
    // is 0.
    saveApplicationSetting(setting, Data::VariantField(form->get("enable") == "1"));
  });
}

void UserManager::onEnableNetwork(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onEnableNetwork")) return;
  // Called outside answerWork(), so the answer is a fixed 1 and does not depend on a result from
  // the network manager.
  networkManager->networkEnable(true);
  sendResponse(request, Util::HTTP::getXMLResult("enablenetwork", 1, ""));
}

void UserManager::onDisableNetwork(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onDisableNetwork")) return;
  networkManager->networkEnable(false);
  sendResponse(request, Util::HTTP::getXMLResult("disablenetwork", 1, ""));
}

void UserManager::onEnableRelay(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onEnableRelay")) return;
  // The relay and HTTPS exclude each other, so this is tested before the relay is touched. The
  // refusal has a translated message, while failures inside answerWork() have none; this handler
  // must return here or a second answer would follow.
  if (profileManager->isHTTPS()) {
    sendResponse(request,
                 Util::HTTP::getXMLResult("enablerelay", 0,
                                          translate("Relay cannot be enabled when SSL is enabled.")));
    return;
  }
  answerWork(request, "enablerelay", [this] { networkManager->relayEnable(true, false); });
}

void UserManager::onDisableRelay(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onDisableRelay")) return;
  answerWork(request, "disablerelay", [this] { networkManager->relayEnable(false, false); });
}

void UserManager::onClearRelayIP(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onClearRelayIP")) return;
  answerWork(request, "clearrelayip", [this] {
    // The relay is switched off before its last address is forgotten. If switching it off throws,
    // the address is kept and the answer is 0.
    networkManager->relayEnable(false, false);
    networkManager->clearLastUsedRelayIP();
  });
}

void UserManager::onSetRelayIP(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onSetRelayIP")) return;
  auto form = getRequestForm(request, false);
  answerWork(request, "setrelayip", [&] {
    // The address is read and cleaned before the relay is touched, so a form without "ip" fails
    // with the relay and its stored address unchanged.
    const std::string address = Util::sanitizeString(form->get("ip"), true);
    networkManager->relayEnable(false, true);
    networkManager->setLastUsedRelayIP(address);
  });
}

void UserManager::onGetRelayStatus(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetRelayStatus")) return;
  const auto flag = [](bool on) { return on ? "1" : "0"; };
  std::string status = "<statusdata><status>";
  // Without arguments relayEnable() reads the switch, while the two-argument form used above sets
  // it. Enabled and active are reported apart, since a relay can be switched on without being in
  // use.
  status += std::string("<enabled>") + flag(networkManager->relayEnable()) + "</enabled>";
  status += std::string("<active>") + flag(networkManager->relayActive()) + "</active>";
  status += std::string("<ishttps>") + flag(networkManager->relayIsHTTPS()) + "</ishttps>";
  // The status is free text and is escaped so that characters such as "<" or "&" cannot break the
  // document. The flags are fixed digits and need no escaping.
  status += "<message>" + Misc::encodeXml(networkManager->relayStatus()) + "</message>";
  // An empty element covers three cases: an expired relay, less than a whole day left, and an
  // expiry that is missing or unreadable.
  status += "<expiry>" + relayTimeRemaining(networkManager->relayExpiry(), clock->now()) +
            "</expiry>";
  status += "</status></statusdata>";
  sendResponse(request, status);
}

void UserManager::onGetNetworkInterface(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetNetworkInterface")) {
    return;
  }
  // The number goes into the message part of the answer, and result 1 just says that the question
  // was answered. This differs from the switch settings, whose value is the result code.
  const int number = Nelvor::Settings()->getSetting("NetworkInterface").getInt();
  sendResponse(request, Util::HTTP::getXMLResult("getnetworkinterface", 1, std::to_string(number)));
}

void UserManager::onGetNetworkInterfaceList(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetNetworkInterfaceList")) {
    return;
  }
  std::string list;
  Util::getPrivateIPAddressXML(list);  // the empty list when the interfaces cannot be read
  sendResponse(request, list);
}

void UserManager::onSetNetworkInterface(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onSetNetworkInterface")) {
    return;
  }
  auto form = getRequestForm(request, true);
  answerWork(request, "setnetworkinterface", [&] {
    // A form without "interface" throws before the setting is written, so the answer is 0 and the
    // stored number stays as it was.
    saveApplicationSetting("NetworkInterface",
                           Data::VariantField(Util::leadingInteger(form->get("interface"))));
  });
}

void UserManager::onGetWANLANRedirect(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetWANLANRedirect")) return;
  answerSwitchSetting(request, "getwanlanredirect", "WAN_LAN_Redirect");
}

void UserManager::onSetWANLANRedirect(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onSetWANLANRedirect")) return;
  // Must name the same setting as the reading handler above; with two different names a stored
  // switch would not show up when it is asked for.
  storeSwitchSetting(request, "setwanlanredirect", "WAN_LAN_Redirect");
}

}  // namespace Nelvor::System
