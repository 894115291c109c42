// data/guest_user.h: one guest account of a profile.
//
// The password is always held as the lower-case hexadecimal SHA-1 digest of the guest's
// password (callers hash before they build a record); a record meant for an update may carry
// an empty password, which keeps the stored digest. A value class.
#pragma once

#include <string>

namespace Nelvor::Data {

class GuestUser {
 public:
  GuestUser() = default;
  GuestUser(const std::string& name, const std::string& password);
  GuestUser(int id, const std::string& name, const std::string& password);

  int getUserID() const { return m_userId; }
  const std::string& getUserName() const { return m_userName; }
  const std::string& getPassword() const { return m_password; }
  void setUserID(int id) { m_userId = id; }

  // "<user><userid>ID</userid><username>NAME</username></user>"; the name is escaped, the
  // password never written.
  std::string toXML() const;

 private:
  int m_userId = 0;
  std::string m_userName;
  std::string m_password;
};

}  // namespace Nelvor::Data
