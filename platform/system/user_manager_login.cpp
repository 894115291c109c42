// The user manager's log-in, session and password operations: profile and guest log-in, the
// secret-question step, session lock and log-out, the authentication information, the signed URL
// query, and the change and reset of the profile password.
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>

#include <string>

#include "platform/data/activity.h"
#include "platform/data/auth_key.h"
#include "platform/data/config_manager.h"
#include "platform/data/email_manager.h"
#include "platform/data/guest_user_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/records.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/clock.h"
#include "platform/util/http.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

using Data::AuthKey;

// Each handler appends its own name and passes the result to the refusal checks.
constexpr const char* kQualified = "Nelvor::System::UserManager::";

std::string translate(const std::string& text) { return Nelvor::PoManager()->getTranslation(text); }

// Whether the client address names a machine of the local network: an RFC 1918 IPv4 address, an
// IPv6 site-local address or a loopback address. A text that is no address throws.
bool isLocalAddress(const std::string& text) {
  // Poco's constructor does the parsing and throws on malformed text. A link-local address is
  // neither site-local nor loopback, so it counts as not local.
  const Poco::Net::IPAddress address(text);
  return address.isSiteLocal() || address.isLoopback();
}

// The client address of the request, when the front end gave one.
bool hostAddress(const UserManager::Request& request, std::string& address) {
  Data::VariantRow& section = (*request)["HTTPRequest"];
  // On false the output is left untouched, so callers must look at the result before using the
  // address.
  if (!section.hasField("HTTPHostIP")) return false;
  address = section["HTTPHostIP"].getString();
  return true;
}

// A missing field and a different value both give false; the comparison is exact, so "true" does
// not switch on a flag that expects "1".
bool fieldIs(const Poco::Net::HTMLForm& form, const std::string& name, const std::string& value) {
  return form.has(name) && form.get(name) == value;
}

}  // namespace

// An ordinary answer that also says what to do with the session cookie. "SET" carries a token and,
// for a guest, the guest's name; "CLEAR" carries neither, even if they are passed.
void UserManager::sendSessionResponse(const Request& request, const std::string& text,
                                      const std::string& cookie, const std::string& token,
                                      const std::string& guest) {
  Request answer = createResponse(request, text);
  Data::VariantRow& response = (*answer)["HTTPResponse"];
  response["AUTH_COOKIE"] = Data::VariantField(cookie);
  if (cookie == "SET") {
    response["AUTH_COOKIE_TOKEN"] = Data::VariantField(token);
    if (!guest.empty()) response["AUTH_COOKIE_TOKEN_USER"] = Data::VariantField(guest);
  }
  dispatcher->postMessage(answer);
}

// Tries the name as the profile first and as a guest second. Result 1 means logged in, 0 refused,
// and 2 that the password was right but the secret question must be answered first, through
// onAuthenticateProfile. The question travels in the message of result 2.
void UserManager::onLoginProfile(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onLoginProfile")) return;
  const auto form = getRequestForm(request, true);
  bool answered = false;
  try {
    // Trimmed before the test, so a password of blanks alone counts as missing. That refusal is a
    // plain response and leaves the client's cookie as it is.
    const std::string password =
        form->has("password") ? Util::trim(form->get("password")) : std::string();
    if (password.empty()) {
      sendResponse(request, Util::HTTP::getXMLResult("loginprofile", 0, ""));
      return;
    }
    // Set before the log-in, so the value is in place for whatever the log-in sets off.
    safeMode = fieldIs(*form, "safemode", "1");
    const bool autoLogin = fieldIs(*form, "autologin", "1");
    // Without a "profile" field Poco's get throws, and the handler below answers with result 0.
    const std::string typed = form->get("profile");

    std::string message;
    // The profile name is matched in lower case, while the guest attempt further down starts again
    // from the name as typed.
    if (profileManager->loginProfile(Poco::toLower(typed), password, appRoot, autoLogin, message)) {
      std::string address;
      // A request without a client address counts as not local; the && keeps the empty text from
      // being parsed.
      const bool local = hostAddress(request, address) && isLocalAddress(address);
      const int location = request->getAuthKey().authLocation();
      lastLoginTime = clock->now();
      // The question is asked only if all three hold. For example, a client outside the local
      // network with a key below the trusted location and a secret question set gets result 2; the
      // same client with a trusted key gets result 1 and the token.
      if (!local && location < AuthKey::AUTH_LOCATION_TRUSTED && profileManager->secretQnAnsSet()) {
        const std::string question = configManager->getConfigValue("PROFILE", "SECRETQN", "");
        // The profile is already logged in at this point, but the client gets no token until the
        // question has been answered.
        sendSessionResponse(request, Util::HTTP::getXMLResult("loginprofile", 2, question),
                            "CLEAR");
      } else {
        sendSessionResponse(request, Util::HTTP::getXMLResult("loginprofile", 1, ""), "SET",
                            securityToken);
      }
      return;
    }

    // Not a profile of this server: perhaps a guest of the logged-in profile. An installation
    // without a guest cookie token has no guest log-in.
    const std::string guest = Util::sanitizeString(typed, true);
    const std::string guestToken = Misc::getGuestCookieToken();
    // An empty token ends the test before any guest is looked up. Otherwise -1 means that name and
    // password match no guest, and the message of the failed profile log-in goes back to the
    // client.
    if (guestToken.empty() || guestUserManager->getGuestUserId(guest, password, true) == -1) {
      sendSessionResponse(request, Util::HTTP::getXMLResult("loginprofile", 0, message), "CLEAR");
      return;
    }
    sendSessionResponse(request, Util::HTTP::getXMLResult("loginguest", 1, ""), "SET", guestToken,
                        guest);
    // Set right after the answer, so an exception while the activity is translated or recorded
    // does not cause a second response.
    answered = true;
    addActivity(Data::Activity::LEVEL_INFO, Data::Activity::SOURCE_LOGIN,
                guest + translate(" logged in"));
  } catch (...) {
    if (!answered) sendResponse(request, Util::HTTP::getXMLResult("loginprofile", 0, ""));
  }
}

// The second step after a log-in with result 2. It answers with the type "loginprofile" again, so
// the client reads both steps alike, and only here does it receive the token.
void UserManager::onAuthenticateProfile(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onAuthenticateProfile")) return;
  const auto form = getRequestForm(request, true);
  bool verified = false;
  // A missing field is treated like a wrong answer: verified stays false, the result is 0 and the
  // cookie is cleared.
  if (form->has("secretqn") && form->has("secretans") && form->has("password")) {
    verified = profileManager->verifySecretQnAns(Util::sanitizeString(form->get("secretqn"), true),
                                                 Util::sanitizeString(form->get("secretans"), true),
                                                 form->get("password"));
  }
  const std::string answer = Util::HTTP::getXMLResult("loginprofile", verified ? 1 : 0, "");
  if (verified) {
    sendSessionResponse(request, answer, "SET", securityToken);
  } else {
    sendSessionResponse(request, answer, "CLEAR");
  }
}

// Only the client's cookie goes; the profile stays logged in on the server, unlike after
// onLogoutProfile.
void UserManager::onLockSession(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kQualified) + "onLockSession")) return;
  sendSessionResponse(request, Util::HTTP::getXMLResult("locksession", 1, ""), "CLEAR");
}

void UserManager::onLogoutProfile(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kQualified) + "onLogoutProfile")) return;
  // A remote session may not log the profile out. The refusal leaves its cookie alone, so that
  // session goes on.
  if (request->getAuthKey().authLocation() == AuthKey::AUTH_LOCATION_REMOTE) {
    sendResponse(request, Util::HTTP::getXMLResult("logoutprofile", 0, ""));
    return;
  }
  profileManager->logoutProfile();
  sendSessionResponse(request, Util::HTTP::getXMLResult("logoutprofile", 1, ""), "CLEAR");
}

// Also answers when no profile is logged in: profile, display name and peer ID are then empty and
// the flags still describe the caller's key.
void UserManager::onGetAuthenticationInfo(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onGetAuthenticationInfo")) return;
  const AuthKey& key = request->getAuthKey();
  // Read once, so the names and the authenticated flag in one document rest on the same state.
  const bool loggedIn = profileManager->isProfileLoggedIn();
  std::string profile;
  std::string displayName;
  std::string peer;
  if (loggedIn) {
    const Data::PeerID peerId = profileManager->getPeerID();
    profile = profileManager->getProfile();
    displayName = profileManager->getDisplayName();
    // A profile without a display name is shown by the first part of its peer ID.
    if (displayName.empty()) displayName = peerId.getFirstIdPart();
    peer = peerId.toString();
  }
  const bool guest = key.authRole() == AuthKey::AUTH_ROLE_GUEST;
  // Roles are ordered, so a role above owner counts too, but only while a profile is logged in.
  // The guest flag needs an exact match and no logged-in profile.
  const bool owner = loggedIn && key.authRole() >= AuthKey::AUTH_ROLE_OWNER;
  const bool remote = key.authLocation() == AuthKey::AUTH_LOCATION_REMOTE;
  // The display name is free text and may hold characters such as "&" or "<" that would break the
  // document, hence the encoding.
  const std::string document =
      "<authenticationinfo><info><profile>" + profile + "</profile><displayname>" +
      Misc::encodeXml(displayName) + "</displayname><peerid>" + peer +
      "</peerid><authenticated>" + (owner ? "1" : "0") + "</authenticated><isguestauthenticated>" +
      (guest ? "1" : "0") + "</isguestauthenticated><guestname>" +
      (guest ? key.authContext() : std::string()) +
      "</guestname><hash>sha1</hash><guesthash>sha1</guesthash><guesthashurl></guesthashurl>"
      "<isremote>" +
      (remote ? "1" : "0") + "</isremote><reasoncode>0</reasoncode><OS>NELVOR_WIN32</OS></info>" +
      "</authenticationinfo>";
  sendResponse(request, document);
}

void UserManager::onGetAuthURL(const void*, Request& request) {
  const std::string handler = std::string(kQualified) + "onGetAuthURL";
  if (refuseBadSource(request, handler)) return;
  const AuthKey& key = request->getAuthKey();
  // A guest, or a key with role 0, gets a query signed for the context in its own key. This comes
  // before the authentication check, which applies to the remaining roles; those are signed for
  // the profile's peer ID.
  if (key.authRole() == AuthKey::AUTH_ROLE_GUEST || key.authRole() == 0) {
    sendResponse(request, profileManager->generateURLAuth(key.authContext()));
    return;
  }
  if (refuseUnauthenticated(request, handler)) return;
  sendResponse(request, profileManager->generateURLAuth(profileManager->getPeerID().toString()));
}

void UserManager::onUpdatePassword(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kQualified) + "onUpdatePassword")) return;
  const auto form = getRequestForm(request, true);
  // The || chain reaches updatePassword only when both fields are present. A missing field and a
  // rejected old password get the same answer, and the cookie stays as it was.
  if (!form->has("newpassword") || !form->has("oldpassword") ||
      !profileManager->updatePassword(Util::sanitizeString(form->get("oldpassword"), true),
                                      Util::sanitizeString(form->get("newpassword"), true))) {
    sendResponse(request, Util::HTTP::getXMLResult("updatepassword", 0, ""));
    return;
  }
  // The token is the current one; changing the password does not make a new one.
  sendSessionResponse(request, Util::HTTP::getXMLResult("updatepassword", 1, ""), "SET",
                      securityToken);
}

// Meant for an owner who cannot log in, so it asks for no authentication but for a logged-in
// profile and a client on the local network. Every check comes before the reset, because from then
// on the old password is gone.
void UserManager::onResetPassword(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onResetPassword")) return;
  // Translates the text and sends it with result 0; each caller has to return afterwards.
  const auto refuse = [&](const std::string& text) {
    sendResponse(request, Util::HTTP::getXMLResult("resetpassword", 0, translate(text)));
  };
  std::string address;
  if (!profileManager->isProfileLoggedIn() || !hostAddress(request, address)) {
    refuse("Failed to Reset Password");
    return;
  }
  // Both signs must agree: a local address with a remote key is refused, and so is a local key
  // with an address outside the network.
  if (!isLocalAddress(address) ||
      request->getAuthKey().authLocation() == AuthKey::AUTH_LOCATION_REMOTE) {
    refuse("Cannot reset password from a remote location!");
    return;
  }
  Data::Profile profile;
  profileManager->getProfileData(profile);
  const std::string email = profile.getEmail();
  // Checked before the reset because the new password is told only by mail; without a usable
  // address the owner would never learn it.
  if (email.empty() || !Util::isEmailID(email)) {
    refuse("Invalid Email or Empty Email Address Setup");
    return;
  }
  std::string password;
  // Fills in the new password, which appears in the mail body below and not in the response.
  if (!profileManager->resetPassword(password)) {
    refuse("Failed to Reset Password");
    return;
  }

  const Data::PeerID peer = profileManager->getPeerID();
  std::string body;
  for (const std::string& line :
       {std::string("Your Password has been reset. It is recommended you change the password once "
                    "you login."),
        std::string("-----------------------------------"), "ID: " + peer.toString(),
        "Password: " + password, std::string("-----------------------------------")}) {
    // Two line ends after each line leave a blank line between them in the mail.
    body += line + "\r\n\r\n";
  }
  std::string error;
  const bool sent = emailManager->sendEmail(peer.getFirstIdPart(), email,
                                            "Nelvor Password Reset for " + peer.toString(), body,
                                            email, error, false);
  // The password has already changed, so a failed mail still gives result 1, with a warning as its
  // message.
  sendResponse(request,
               Util::HTTP::getXMLResult(
                   "resetpassword", 1,
                   sent ? "" : translate("Failed to Send Email. Check if you are connected to the "
                                         "Internet!")));
}

}  // namespace Nelvor::System
