// The user manager's settings operations: the profile's own details, the ports of the system
// and the general settings of the profile.
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>

#include <string>

#include "platform/data/config_manager.h"
#include "platform/data/peer_id.h"
#include "platform/data/profile_manager.h"
#include "platform/data/records.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/system/user_manager.h"
#include "platform/util/clock.h"
#include "platform/util/http.h"
#include "platform/util/readable_text.h"
#include "platform/util/rotating_token.h"

namespace Nelvor::System {

namespace {

// Reads and saves the profile's details and the system's ports, and reads the general settings. A
// handler passes refuseUnauthenticated first; the readers then assemble their XML from element,
// while the two that save check the form's token before they use any other field. Profile details
// go through profileManager, ports through the configex file, and the general settings come from
// configManager. A form that lacks a required field is answered with a bare failure, and a
// rejected profile update with the reason.
constexpr const char* kQualified = "Nelvor::System::UserManager::";
// Applies when the profile has no DateFormat. Day and month are padded to two digits, so the third
// of July begins 03-07.
constexpr const char* kDefaultDateFormat = "%d-%m-%Y";
// The AuthKey location of a request that reached the server from outside through the relay.
constexpr int kRelayedLocation = 50;

std::string clean(const std::string& text) { return Util::sanitizeString(text, true); }

// A form field that may be left out, as an empty text.
std::string optionalField(const Poco::Net::HTMLForm& form, const std::string& name) {
  // The test comes first because get throws on a field that is not there.
  return form.has(name) ? form.get(name) : std::string();
}

// The value goes in as it is, so text that may hold markup characters has to be encoded before the
// call.
std::string element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

}  // namespace

void UserManager::onGetProfileSettings(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kQualified) + "onGetProfileSettings")) return;
  Data::Profile profile;
  profileManager->getProfileData(profile);
  const Data::PeerID peer = profileManager->getPeerID();
  // An exact match, not a threshold: location 50 alone makes isremote 1.
  const bool relayed = request->getAuthKey().authLocation() == kRelayedLocation;
  std::string xml = "<settings><profilesettings>";
  // Nickname and peerid come from the peer ID, not from the profile record filled above.
  xml += element("nickname", peer.getFirstIdPart());
  xml += element("peerid", peer.toString());
  xml += element("profileroot", Misc::encodeXmlPath(profile.getProfileRoot()));
  xml += element("location", Misc::encodeXml(profile.getLocation()));
  xml += element("displayname", Misc::encodeXml(profile.getDisplayName()));
  xml += element("email", profile.getEmail());
  xml += element("secretqn", Misc::encodeXml(profile.getSecretQn()));
  // The element is sent empty: the answer to the secret question is not given out, though the
  // question is.
  xml += element("secretans", "");
  xml += element("hint", Misc::encodeXml(profile.getHint()));
  xml += element("dateformat", profile.getDateFormat());
  xml += element("isremote", relayed ? "1" : "0");
  xml += element("profileuserdatadir",
                 Misc::encodeXmlPath(profileManager->getProfileUserDataDir()));
  xml += "</profilesettings></settings>";
  sendResponse(request, xml);
}

void UserManager::onSetProfileSettings(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kQualified) + "onSetProfileSettings")) return;
  const std::string failure = Util::HTTP::getXMLResult("profilesettings", 0, "");
  Data::Profile profile;
  try {
    const auto form = getRequestForm(request, true);
    // Checked before any other field is read, so a form with a stale token changes nothing. A
    // missing token throws and ends in the catch below with the same answer.
    if (!formToken->isValid(form->get("token"))) {
      sendResponse(request, failure);
      return;
    }
    profile.setProfileImage(optionalField(*form, "profileimage"));
    profile.setHint(clean(optionalField(*form, "hint")));
    profile.setDisplayName(clean(optionalField(*form, "displayname")));
    // From here to the email the fields are required, and get throws if one is absent. An optional
    // field left out goes into the profile as an empty text.
    profile.setSecretQn(clean(form->get("secretqn")));
    profile.setSecretAns(clean(form->get("secretans")));
    profile.setLocation(clean(form->get("location")));
    profile.setEmail(clean(form->get("email")));
    profile.setDateFormat(clean(optionalField(*form, "dateformat")));
    // The folder is taken before, and whatever the outcome of, the checks of the update.
    if (form->has("profileuserdatadir")) {
      // A missing required field has already thrown by now, so the folder is not changed in that
      // case.
      profileManager->setProfileUserDataDir(clean(form->get("profileuserdatadir")));
    }
  } catch (const Poco::Exception&) {
    // A required field is missing or the form could not be read.
    sendResponse(request, failure);
    return;
  }
  std::string message;
  // On failure, message carries the reason from updateProfile to the client; the failures above
  // have none to give.
  if (profileManager->updateProfile(profile, message)) {
    sendResponse(request, Util::HTTP::getXMLResult("profilesettings", 1, ""));
  } else {
    sendResponse(request, Util::HTTP::getXMLResult("profilesettings", 0, message));
  }
}

void UserManager::onGetSystemSettings(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kQualified) + "onGetSystemSettings")) return;
  // A port that configex.xml lacks reads 0.
  int udpPort = 0;
  int httpPort = 0;
  Nelvor::Settings()->getConfigEx()->loadFromConfig(udpPort, httpPort);
  // The port in use can differ from the one in the file. If the server runs on 80 and 8080 has
  // been saved, httpport reads 80 and httpportact 8080 until the next start. No such pair exists
  // for UDP: udpport is a fixed 0.
  const int inEffect = profileManager->getHTTPPort();
  sendResponse(request, "<settings><systemsettings>" +
                            element("httpport", std::to_string(inEffect)) +
                            element("udpport", "0") +
                            element("httpportact", std::to_string(httpPort)) +
                            element("udpportact", std::to_string(udpPort)) +
                            "</systemsettings></settings>");
}

void UserManager::onSetSystemSettings(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kQualified) + "onSetSystemSettings")) return;
  const std::string failure = Util::HTTP::getXMLResult("systemsettings", 0, "");
  // A form the decoder rejects raises to the request loop, unanswered.
  const auto form = getRequestForm(request, true);
  std::string port;
  try {
    // A missing token and a missing httpport both raise NotFoundException, the one kind caught
    // here.
    if (!formToken->isValid(form->get("token"))) {
      sendResponse(request, failure);
      return;
    }
    // Taken out of the form inside the try block and saved after it, so that a failure to write is
    // not mistaken for a missing field. It is stored as the HTTP port, with 0 for the UDP port.
    port = clean(form->get("httpport"));
  } catch (const Poco::NotFoundException&) {
    sendResponse(request, failure);
    return;
  }
  // The ports take effect at the next start; a file that cannot be written raises, unanswered.
  Nelvor::Settings()->getConfigEx()->saveToConfig(0, Util::leadingInteger(port));
  sendResponse(request, Util::HTTP::getXMLResult("systemsettings", 1, ""));
}

void UserManager::onGetGeneralSettings(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kQualified) + "onGetGeneralSettings")) return;
  const std::string format = configManager->getConfigValue("PROFILE", "DateFormat",
                                                           kDefaultDateFormat);
  // The current time in the chosen format, so that the page can show what the format looks like.
  const std::string example = Poco::DateTimeFormatter::format(clock->now(), format);
  // Reads 0 when the profile has no such entry.
  const std::string remote = configManager->getConfigValue("PROFILE", "RemoteAccess", "0");
  sendResponse(request, "<settings><generalsettings>" + element("dateformat", format) +
                            element("exampledateformat", example) +
                            element("remoteaccess", remote) + "</generalsettings></settings>");
}

}  // namespace Nelvor::System
