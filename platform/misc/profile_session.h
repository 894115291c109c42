// misc/profile_session.h: how the managers of the profile's stores reach the profile.
//
// The managers in front of the profile database (activity, configuration, favourites, short
// URLs, path filters, groups, guests) ask whether a profile is logged in and use its database.
// The user manager, which owns the profile manager, registers itself here as the session when
// it is made and removes itself when it goes; while none is registered no profile is logged in.
// registerProfileSession and activeProfileSession may be called from any thread; the session
// object must outlive its registration.
#pragma once

#include <string>

namespace Nelvor::Data {
class PeerID;
}

namespace Nelvor::Misc {

class ConfigDb;

class ProfileSession {
 public:
  virtual ~ProfileSession() = default;
  // True from the end of a successful log-in until log-out.
  virtual bool isProfileLoggedIn() = 0;
  // The profile manager's one ConfigDb; never null, open only while a profile is logged in.
  virtual ConfigDb* getConfigDB() = 0;
  // The logged-in profile's own peer identity, as text (PeerID::toString).
  virtual std::string getPeerIDText() = 0;
};

// Registers the session (null removes it).
void registerProfileSession(ProfileSession* session);
// The registered session, or null.
ProfileSession* activeProfileSession();

// Shorthands for the managers: whether a profile is logged in, and its database (null when no
// session is registered).
bool isProfileLoggedIn();
ConfigDb* activeConfigDb();

}  // namespace Nelvor::Misc
