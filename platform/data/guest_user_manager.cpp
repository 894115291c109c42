/*
 * Passes guest account calls on to the profile database once a profile is known to be logged in.
 * The log-in test stands first in each condition, so the database pointer is not used when it
 * fails. Adding and removing also post an event, but only after the database call has succeeded.
 */
#include "platform/data/guest_user_manager.h"

#include "platform/data/variant.h"
#include "platform/misc/config_db.h"
#include "platform/misc/profile_session.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/util/message_util.h"

namespace Nelvor::Data {

using Misc::activeConfigDb;
using Misc::isProfileLoggedIn;

bool GuestUserManager::doesGuestUserExist(const std::string& name) {
  return isProfileLoggedIn() && activeConfigDb()->doesGuestUserExist(name);
}

bool GuestUserManager::doesGuestUserExist(const std::string& name, int id) {
  return isProfileLoggedIn() && activeConfigDb()->doesGuestUserExist(name, id);
}

bool GuestUserManager::doesGuestUserExist(int id) {
  return isProfileLoggedIn() && activeConfigDb()->doesGuestUserExist(id);
}

int GuestUserManager::getGuestUserCount() {
  return isProfileLoggedIn() ? activeConfigDb()->getGuestUserCount() : 0;
}

int GuestUserManager::getGuestUserId(const std::string& name, const std::string& password,
                                     bool hashed) {
  // The answer without a profile is -1, the same as for a failed log-in, so callers need a single
  // test.
  return isProfileLoggedIn() ? activeConfigDb()->getGuestUserId(name, password, hashed) : -1;
}

int GuestUserManager::getGuestUserId(const std::string& name) {
  return isProfileLoggedIn() ? activeConfigDb()->getGuestUserIdByName(name) : -1;
}

std::string GuestUserManager::getUsersXML() {
  return isProfileLoggedIn() ? activeConfigDb()->getUsersXML() : "<users></users>";
}

bool GuestUserManager::guestUserAdd(std::shared_ptr<GuestUser>& guest) {
  if (!isProfileLoggedIn() || !activeConfigDb()->guestUserAdd(guest)) return false;
  // The id is read after the insert because the database call fills it in; a guest built without
  // one would be announced as 0.
  raiseGuestEvent("GUEST ADDED", guest->getUserID());
  return true;
}

void GuestUserManager::guestUserCollectionGet(std::vector<std::shared_ptr<GuestUser>>& out) {
  if (isProfileLoggedIn()) activeConfigDb()->guestUserCollectionGet(out);
}

std::shared_ptr<GuestUser> GuestUserManager::guestUserGet(int id) {
  // Tests the database pointer and not the log-in flag, so a guest can still be read while the
  // flag is down and the database open.
  Misc::ConfigDb* db = activeConfigDb();
  return db ? db->guestUserGet(id) : nullptr;
}

bool GuestUserManager::guestUserRemove(int id) {
  // An id that no guest has also counts as success, so its removal is announced too.
  if (!isProfileLoggedIn() || !activeConfigDb()->guestUserRemove(id)) return false;
  raiseGuestEvent("GUEST REMOVED", id);
  return true;
}

bool GuestUserManager::guestUserUpdate(std::shared_ptr<GuestUser>& guest) {
  return isProfileLoggedIn() && activeConfigDb()->guestUserUpdate(guest);
}

void GuestUserManager::raiseGuestEvent(const std::string& event, int id) {
  // Asks again because the profile may have logged out since the change; the change then stands
  // without an event.
  if (!isProfileLoggedIn()) return;
  auto message = Util::MessageUtil::createNewEventMessage(event);
  (*message)["UserManager"]["GuestID"] = VariantField(id);
  Nelvor::Dispatcher()->postMessage(message);
}

}  // namespace Nelvor::Data
