// misc/testing/profile_fixture.h: a logged-in profile with a real encrypted profile.db in a
// temporary folder, registered as the active profile session for the test's duration.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/misc/config_db.h"
#include "platform/misc/profile_session.h"
#include "platform/wxsqlite3/testing/temp_dir.h"

namespace hx::testing {

class ProfileFixture : public ::testing::Test, public Nelvor::Misc::ProfileSession {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.openDB(dir_.File("profile.db"), "profile password"));
    Nelvor::Misc::registerProfileSession(this);
  }
  void TearDown() override { Nelvor::Misc::registerProfileSession(nullptr); }

  // Log-out as the profile manager does it: the flag drops and the database closes.
  void LogOut() {
    loggedIn_ = false;
    db_.closeDB();
  }

  bool isProfileLoggedIn() override { return loggedIn_; }
  Nelvor::Misc::ConfigDb* getConfigDB() override { return &db_; }
  std::string getPeerIDText() override { return peer_; }

  TempDir dir_;
  Nelvor::Misc::ConfigDb db_;
  bool loggedIn_ = true;
  std::string peer_ = "owner~home@192.168.1.2:24465";
};

}  // namespace hx::testing
