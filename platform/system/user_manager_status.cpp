// The user manager's status poll "getsystemstatus": the identity part for every caller of the web
// interface, the server's state and the current form token for the owner.
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timespan.h>

#include <string>

#include "platform/data/auth_key.h"
#include "platform/data/config_manager.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/patch/update_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/clock.h"
#include "platform/util/http.h"
#include "platform/util/po_manager.h"
#include "platform/util/public_address.h"
#include "platform/util/readable_text.h"
#include "platform/util/rotating_token.h"
#include "platform/util/system_folders.h"

namespace Nelvor::System {

namespace {

// Answers the status poll with one XML document, built by appending elements to a string. The
// handler checks the source first, then sorts callers by role: guests and callers without a role
// get the identity part, and anyone else must be an owner with a profile logged in. For the owner,
// appendFullStatus adds the server's state to the same open element. That part is more than a
// read: it can renew the form token and it creates the media-sync rows when they are missing.
constexpr const char* kHandler = "Nelvor::System::UserManager::OnGetSystemStatus";
// Request locations counted as remote besides 0.
constexpr int kRemoteLocation = 50;
// In Poco's span format "%d" is the number of days and the second "d" is a literal letter; "%i" is
// milliseconds. A span of 1 day, 2 hours, 3 minutes and 4.005 seconds gives "1d 02:03:04.005".
constexpr const char* kSpanFormat = "%dd %H:%M:%S.%i";
// For this long after a log-in an enabled relay that has not connected yet counts as active.
constexpr Poco::Timespan::TimeDiff kRelayGraceSeconds = 60;

// Appends "<name>value</name>".
void element(std::string& out, const char* name, const std::string& value) {
  // The value goes in as it is, so a caller must encode text that may hold markup before passing
  // it.
  out.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
}

const char* flag(bool on) { return on ? "1" : "0"; }

// The pair of an update kind: "0"/"0" when none is needed, else "1" and the critical flag.
void updatePair(std::string& out, const char* needName, const char* criticalName, bool needed,
                bool critical) {
  element(out, needName, flag(needed));
  element(out, criticalName, flag(needed && critical));
}

}  // namespace

void UserManager::OnGetSystemStatus(const void*, Request& request) {
  // When this returns true the refusal has already been sent, so the handler must not answer
  // again.
  if (refuseBadSource(request, kHandler)) return;
  const int role = request->getAuthKey().authRole();
  // Role 0 is treated like a guest. Both skip the owner and log-in checks below, so they get an
  // answer even when no profile is logged in; the peer then reads "@".
  const bool shortAnswer = role == Data::AuthKey::AUTH_ROLE_GUEST || role == 0;
  if (!shortAnswer) {
    const char* type = nullptr;
    const char* text = nullptr;
    // The role is checked before the profile, so a caller below owner gets "Bad Role" whether or
    // not a profile is logged in.
    if (!isAuthRoleAtLeast(request, Data::AuthKey::AUTH_ROLE_OWNER)) {
      type = "AuthenticationFailed";
      text = "Bad Role";
    } else if (!profileManager->isProfileLoggedIn()) {
      type = "Profile Unavailable";
      text = "No Profile Available for Operation";
    }
    if (type != nullptr) {
      sendResponse(request,
                   Util::HTTP::getXMLResult(type, 0, Nelvor::PoManager()->getTranslation(text)));
      return;
    }
  }

  const Data::PeerID peer = profileManager->getPeerID();
  std::string out = "<systemstatus><status>";
  element(out, "appversion", "15.90.0.36862");
  element(out, "sdkversion", "0.1.0.0");
  element(out, "baseversion", "36862");
  element(out, "apilevel", "1");
  element(out, "peerid", peer.toString());
  element(out, "displayname", Misc::encodeXml(profileManager->getDisplayName()));
  element(out, "OS", "NELVOR_WIN32");
  element(out, "oem", "");
  if (!shortAnswer) appendFullStatus(out, request);
  out += "</status></systemstatus>";
  sendResponse(request, out);
}

// Expects `out` to end inside the open status element and the caller to have made sure of an owner
// and a logged-in profile; it checks neither itself.
void UserManager::appendFullStatus(std::string& out, const Request& request) {
  element(out, "indexingenabled", "0");
  updatePair(out, "needsupdate", "iscritical", updateManager->coreNeedsUpdate,
             updateManager->coreUpdateCritical);
  element(out, "autoupdate", configManager->getConfigValue("PROFILE", "AutoUpdate", "0"));
  updatePair(out, "needspluginupdate", "iscriticalpluginupdate", updateManager->pluginsNeedUpdate,
             updateManager->pluginUpdateCritical);
  std::string profile = profileManager->getProfile();
  // Lowers only the ASCII letters A to Z; other bytes, such as those of UTF-8 characters, stay as
  // they are.
  for (char& c : profile) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  element(out, "currentprofile", profile);
  const Poco::Timespan uptime = getUptime();
  element(out, "uptime", Poco::DateTimeFormatter::format(uptime, kSpanFormat));
  // The stored total is in minutes and is widened before the multiplication, so the product in
  // microseconds does not overflow an int. With 1500 stored minutes (1 day 1 hour) and an uptime
  // of 1d 02:03:04.005, the result is 2d 03:03:04.005.
  const Poco::Timespan total =
      Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(profileManager->getTotalUptime()) * 60 *
                     Poco::Timespan::SECONDS) +
      uptime;
  element(out, "totaluptime", Poco::DateTimeFormatter::format(total, kSpanFormat));
  element(out, "totalfileserved", std::to_string(profileManager->getFilesServed()));
  element(
      out, "totalfileservedsize",
      Util::readableFileSize(static_cast<std::int64_t>(profileManager->getFilesServedSize()), 2));
  element(out, "httpport", std::to_string(profileManager->getHTTPPort()));
  element(out, "udpport", std::to_string(profileManager->getUDPPort()));
  element(out, "isonline", flag(networkManager->isOnline()));
  bool relay = networkManager->relayActive();
  if (!relay && networkManager->relayEnable()) {
    // The division drops fractions, so 59.9 seconds still count as 59 and the grace ends at
    // exactly 60. It matters only for a relay that is enabled but not active.
    relay = (clock->now() - lastLoginTime) / Poco::Timespan::SECONDS < kRelayGraceSeconds;
  }
  element(out, "relayactive", flag(relay));
  element(out, "relayishttps", flag(networkManager->relayIsHTTPS()));
  element(out, "savepassword", "0");
  element(out, "networkenabled", flag(networkManager->networkEnable()));
  element(out, "httpaccess",
          networkManager->HTTPAccess() == Defs::HTTP_ACCESS_ALL ? "all" : "local");
  // Any value other than "0" counts as on, "yes" included, whereas "continueupdate" below needs
  // exactly "1".
  element(out, "remoteaccess",
          flag(configManager->getConfigValue("PROFILE", "RemoteAccess", "0") != "0"));
  const int location = request->getAuthKey().authLocation();
  element(out, "isremote", flag(location == kRemoteLocation || location == 0));
  element(out, "upnpenabled", configManager->getConfigValue("UPNP", "EnableUPnP", "0"));
  element(out, "upnpactive", flag(networkManager->UPnPActive()));
  // Reading the token renews it when it is due, so an owner's poll keeps it fresh. The short
  // answer never gets here and so neither shows nor renews it.
  element(out, "servertoken", formToken->getToken());
  element(out, "urlprefix", profileManager->getPeerID().getAddress());
  element(out, "logdir", Misc::encodeXml(profileManager->getLogDir()));
  element(out, "ishttps", flag(profileManager->isHTTPS()));
  element(out, "privateip", networkManager->getCachedPrivateIP());
  element(out, "serverurl", Misc::encodeXml(Util::getPublicBaseURL()));
  element(out, "publicip", networkManager->getCachedPublicIP());
  element(out, "continueupdate",
          flag(configManager->getConfigValue("PROFILE", "NeedAppUpdate", "0") == "1"));
  // A profile that never had the media-sync setting gets it turned on here.
  if (configManager->doesConfigExist("PROFILE", "MediaSync")) {
    element(out, "mediasync",
            flag(configManager->getConfigValue("PROFILE", "MediaSync", "0") != "0"));
    element(out, "mediasyncstorepath",
            Misc::encodeXml(configManager->getConfigValue("PROFILE", "MediaSyncStorePath", "")));
  } else {
    // Both rows are written, so the next full answer takes the branch above and a later change by
    // the user is kept. The path is stored raw and encoded only for the document.
    configManager->setConfigValue("PROFILE", "MediaSync", "1");
    element(out, "mediasync", "1");
    const std::string path = Util::selectDefaultMediaSyncStorePath();
    configManager->setConfigValue("PROFILE", "MediaSyncStorePath", path);
    element(out, "mediasyncstorepath", Misc::encodeXml(path));
  }
}

}  // namespace Nelvor::System
