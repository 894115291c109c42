// system/testing_singleton_session.h: makes the process's one user manager the profile session.
//
// Tests that reach the profile through Nelvor::UserManager() (the plug-in API) hold one of these:
// a user manager that another test made and destroyed may have withdrawn the registration that
// the one user manager made when it was created.
#pragma once

#include <string>

#include "platform/data/peer_id.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/profile_session.h"
#include "platform/misc/singletons.h"
#include "platform/system/user_manager.h"

namespace Nelvor::System::testing {

class SingletonSession : public Misc::ProfileSession {
 public:
  SingletonSession() : profiles_(*Nelvor::UserManager()->getProfileManager()) {
    Misc::registerProfileSession(this);
  }
  ~SingletonSession() override {
    if (Misc::activeProfileSession() == this) Misc::registerProfileSession(nullptr);
  }
  SingletonSession(const SingletonSession&) = delete;
  SingletonSession& operator=(const SingletonSession&) = delete;

  bool isProfileLoggedIn() override { return profiles_.isProfileLoggedIn(); }
  Misc::ConfigDb* getConfigDB() override { return profiles_.getConfigDB(); }
  std::string getPeerIDText() override { return profiles_.getPeerID().toString(); }

 private:
  Data::ProfileManager& profiles_;
};

}  // namespace Nelvor::System::testing
