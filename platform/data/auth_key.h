// data/auth_key.h: with what authority a message was sent.
//
// Source, role and location are ordered by trust (larger is more trusted) and compared with
// "at least"; the context names the scope of a group role. A value class, not thread-safe.
#pragma once

#include <string>

namespace Nelvor::Data {

class AuthKey {
 public:
  enum AuthSource {
    AUTH_SOURCE_UNKNOWN = 0,
    AUTH_SOURCE_NETWORK = 50,
    AUTH_SOURCE_UI = 70,
    AUTH_SOURCE_INTERNAL = 100,
  };
  enum AuthRole {
    AUTH_ROLE_ANONYMOUS = 0,
    AUTH_ROLE_GUEST = 30,
    AUTH_ROLE_GROUP = 50,
    AUTH_ROLE_GROUP_ADMIN = 51,
    AUTH_ROLE_OWNER = 100,
  };
  enum AuthLocation {
    AUTH_LOCATION_REMOTE = 0,
    AUTH_LOCATION_TRUSTED = 70,
    AUTH_LOCATION_LOCAL = 100,
  };

  // Not valid, all parts 0, empty context.
  AuthKey();
  // A valid key. Throws AuthKeyException "Missing AuthContext in AuthKey" for a group role
  // without context.
  AuthKey(AuthSource source, AuthRole role, AuthLocation location, const std::string& context);

  AuthSource authSource() const { return source_; }
  AuthRole authRole() const { return role_; }
  AuthLocation authLocation() const { return location_; }
  const std::string& authContext() const { return context_; }
  bool isValid() const { return valid_; }

  static std::string authSourceAsString(AuthSource source);
  static std::string authRoleAsString(AuthRole role);
  static std::string authLocationAsString(AuthLocation location);
  static AuthSource authSourceFromString(const std::string& text);
  static AuthRole authRoleFromString(const std::string& text);
  static AuthLocation authLocationFromString(const std::string& text);

  // The key the platform's own services send with: internal, owner, local, empty context.
  static AuthKey internal();

 private:
  AuthSource source_ = AUTH_SOURCE_UNKNOWN;
  AuthRole role_ = AUTH_ROLE_ANONYMOUS;
  AuthLocation location_ = AUTH_LOCATION_REMOTE;
  bool valid_ = false;
  std::string context_;
};

}  // namespace Nelvor::Data
