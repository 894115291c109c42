// The user manager's guest operations: the owner's administration of the logged-in profile's
// guest accounts, and the guest's own log-in, log-out, status and picture.
//
// All eight are open operations: each handler makes its own tests. A guest's session lives only
// in the front end's cookie; these handlers keep no state for it.
#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/String.h>

#include <charconv>
#include <climits>
#include <memory>
#include <string>

#include "platform/data/activity.h"
#include "platform/data/auth_key.h"
#include "platform/data/guest_user.h"
#include "platform/data/guest_user_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/checksums.h"
#include "platform/util/clock.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

using Data::AuthKey;

constexpr const char* kQualified = "Nelvor::System::UserManager::";
constexpr const char* kNoUsers = "<users></users>";

std::string translate(const std::string& text) { return Nelvor::PoManager()->getTranslation(text); }

std::string qualified(const char* handler) { return std::string(kQualified) + handler; }

// A guest name as stored: trimmed, cleaned of markup with the rest escaped, ASCII capitals
// lowered.
std::string guestName(const std::string& typed) {
  return Poco::toLower(Util::sanitizeString(Util::trim(typed), true));
}

// The decimal value of the text's leading digits; 0 when there are none (or too many for an id).
int leadingNumber(const std::string& text) {
  unsigned value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || value > static_cast<unsigned>(INT_MAX)) return 0;
  return static_cast<int>(value);
}

}  // namespace

std::string UserManager::storeGuestUser(const Poco::Net::HTMLForm& form, GuestChange change,
                                        int id) {
  const bool adding = change == GuestChange::kAdd;
  const std::string name = guestName(form.get("guestusername"));
  const std::string password = Util::trim(form.get("guestpassword"));
  // An update may leave the password out (empty), which keeps the stored one.
  const bool passwordGiven = adding || !password.empty();

  if (!Util::isAlphaNumeric(name)) return kNoUsers;
  const bool taken = adding ? guestUserManager->doesGuestUserExist(name)
                            : guestUserManager->doesGuestUserExist(name, id);
  const std::string clash = adding ? "<users><meta><error>Guest User name already exists."
                                     "</error></meta></users>"
                                   : kNoUsers;
  if (taken) return clash;
  if (passwordGiven && !Util::isValidPassword(password)) return kNoUsers;
  if (name == profileManager->getProfile()) return clash;

  auto guest = std::make_shared<Data::GuestUser>(
      id, name, passwordGiven ? Util::getSHA1Hash(password) : std::string());
  const bool stored =
      adding ? guestUserManager->guestUserAdd(guest) : guestUserManager->guestUserUpdate(guest);
  if (!stored) return kNoUsers;
  return "<users>" + guest->toXML() + "</users>";
}

void UserManager::onAddGuestUser(const void*, Request& request) {
  if (refuseUnauthenticated(request, qualified("onAddGuestUser"))) return;
  std::string answer = kNoUsers;
  try {
    answer = storeGuestUser(*getRequestForm(request, true), GuestChange::kAdd, 0);
  } catch (const Poco::NotFoundException&) {
  }
  sendResponse(request, answer);
}

void UserManager::onUpdateGuestUser(const void*, Request& request) {
  if (refuseUnauthenticated(request, qualified("onUpdateGuestUser"))) return;
  std::string answer = kNoUsers;
  try {
    const auto form = getRequestForm(request, true);
    answer = storeGuestUser(*form, GuestChange::kUpdate, leadingNumber(form->get("guestuserid")));
  } catch (const Poco::NotFoundException&) {
  }
  sendResponse(request, answer);
}

void UserManager::onRemoveGuestUser(const void*, Request& request) {
  if (refuseUnauthenticated(request, qualified("onRemoveGuestUser"))) return;
  const auto form = getRequestForm(request, true);
  if (!form->has("guestuserid")) {
    sendResponse(request, Util::HTTP::getXMLResult("guestuserremove", 0, ""));
    return;
  }
  const bool removed = guestUserManager->guestUserRemove(leadingNumber(form->get("guestuserid")));
  sendResponse(request,
               Util::HTTP::getXMLResult("guestuserremove", removed ? 1 : 0,
                                        removed ? "" : translate("Unable to remove guest user")));
}

void UserManager::onGetGuestUserList(const void*, Request& request) {
  if (refuseUnauthenticated(request, qualified("onGetGuestUserList"))) return;
  sendResponse(request, guestUserManager->getUsersXML());
}

// A profile's name and typed password log that profile in and earn the owner's cookie; failing
// that, a guest account of the logged-in profile earns the guest cookie. A name that is no plain
// folder name never reaches a profile outside the profiles folder: the profile manager refuses
// it, and the guest look-up follows.
void UserManager::onLoginGuest(const void*, Request& request) {
  if (refuseBadSource(request, qualified("onLoginGuest"))) return;
  bool answered = false;
  try {
    const auto form = getRequestForm(request, true);
    const std::string user =
        form->has("userid") ? Util::sanitizeString(form->get("userid"), true) : std::string();
    const std::string password = form->has("password")
                                     ? Util::trim(Util::sanitizeString(form->get("password"), true))
                                     : std::string();
    if (user.empty() || password.empty()) {
      answered = true;
      sendResponse(request, Util::HTTP::getXMLResult(
                                "loginguest", 0, translate("UserName/Password cannot be empty")));
      return;
    }

    std::string ignored;
    if (profileManager->loginProfile(Poco::toLower(user), Util::getSHA1Hash(password), appRoot,
                                     false, ignored)) {
      lastLoginTime = clock->now();
      answered = true;
      sendSessionResponse(request, Util::HTTP::getXMLResult("loginguest", 1, ""), "SET",
                          securityToken);
      return;
    }

    // An installation without a guest cookie token has no guest log-in.
    const std::string guestToken = Misc::getGuestCookieToken();
    if (guestToken.empty() || guestUserManager->getGuestUserId(user, password, false) == -1) {
      answered = true;
      sendResponse(request, Util::HTTP::getXMLResult("loginguest", 0,
                                                     translate("Invalid Login Credentials")));
      return;
    }
    answered = true;
    sendSessionResponse(request, Util::HTTP::getXMLResult("loginguest", 1, ""), "SET", guestToken,
                        user);
    addActivity(Data::Activity::LEVEL_INFO, Data::Activity::SOURCE_LOGIN,
                user + translate(" logged in"));
  } catch (...) {
    if (!answered) {
      sendResponse(request, Util::HTTP::getXMLResult("loginguest", 0, translate("Unable to Login")));
    }
  }
}

void UserManager::onLogoutGuest(const void*, Request& request) {
  if (request->getAuthKey().authRole() != AuthKey::AUTH_ROLE_GUEST) return;
  sendSessionResponse(request, Util::HTTP::getXMLResult("logoutguest", 1, ""), "CLEAR");
}

void UserManager::onGuestStatus(const void*, Request& request) {
  if (refuseBadSource(request, qualified("onGuestStatus"))) return;
  const AuthKey& key = request->getAuthKey();
  const bool guest = key.authRole() == AuthKey::AUTH_ROLE_GUEST;
  sendResponse(request, Util::HTTP::getXMLResult("gueststatus", guest ? 1 : 0,
                                                 guest ? key.authContext() : std::string()));
}

void UserManager::onGetGuestImage(const void*, Request& request) {
  if (refuseBadSource(request, qualified("onGetGuestImage"))) return;
  if (!isAuthRoleAtLeast(request, AuthKey::AUTH_ROLE_GUEST)) return;
  sendResourceFile(request, "standard/profile.png");
}

void UserManager::sendResourceFile(const Request& request, const std::string& member) {
  try {
    auto answer = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
    Util::HTTP::loadVfsFile(answer, "resources.zip", member);
    (*answer)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
    dispatcher->postMessage(answer);
  } catch (...) {
    // The request goes unanswered.
  }
}

}  // namespace Nelvor::System
