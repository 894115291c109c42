// data/guest_user_manager.h: the guest accounts of the logged-in profile.
//
// For the user manager's guest operations and plug-ins. Each operation but guestUserGet
// answers its empty result (false, 0, -1, "<users></users>", output untouched) without a
// database access when no profile is logged in. Added and removed guests are announced with
// the events "GUEST ADDED" and "GUEST REMOVED" (field "GuestID" of section "UserManager"),
// posted to the main dispatcher. Stateless; any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/data/guest_user.h"

namespace Nelvor::Data {

class GuestUserManager {
 public:
  GuestUserManager() = default;
  ~GuestUserManager() = default;
  GuestUserManager& operator=(const GuestUserManager&) { return *this; }

  bool doesGuestUserExist(const std::string& name);
  // Whether another guest (another id) has that name.
  bool doesGuestUserExist(const std::string& name, int id);
  bool doesGuestUserExist(int id);
  int getGuestUserCount();
  // The guest log-in check: the id, or -1 (also for an empty password).
  int getGuestUserId(const std::string& name, const std::string& password, bool hashed);
  // The id of the guest with that name, or -1.
  int getGuestUserId(const std::string& name);
  std::string getUsersXML();
  bool guestUserAdd(std::shared_ptr<GuestUser>& guest);
  void guestUserCollectionGet(std::vector<std::shared_ptr<GuestUser>>& out);
  std::shared_ptr<GuestUser> guestUserGet(int id);
  bool guestUserRemove(int id);
  bool guestUserUpdate(std::shared_ptr<GuestUser>& guest);

 private:
  void raiseGuestEvent(const std::string& event, int id);
};

}  // namespace Nelvor::Data
