#include "platform/api/forwarders.h"

#include <gtest/gtest.h>

#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/system/testing_singleton_session.h"
#include "platform/system/user_manager.h"

namespace Nelvor::API {
namespace {

class ForwardersTest : public hx::testing::AppRootFixture {
 protected:
  System::testing::SingletonSession session_;
};

TEST_F(ForwardersTest, ReachTheLoggedInProfileThroughTheUserManager) {
  makeProfile("fwd", "k3y");
  withProfileDb("fwd", "k3y", [](Misc::ConfigDb& db) {
    db.addPathFilter("C:\\private");
    db.addPathFilter("\\.bak$");
  });
  Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
  std::string message;
  ASSERT_TRUE(pm->loginProfile("fwd", "k3y", root_, false, message)) << message;
  pm->setNelvorSyncDir("C:\\Sync");
  EXPECT_EQ(ProfileManager::getNelvorSyncDir(), "C:\\Sync");
  EXPECT_EQ(ProfileManager::getAppRoot(), pm->getAppRoot());
  EXPECT_FALSE(ProfileManager::getAppRoot().empty());
  EXPECT_EQ(ProfileManager::getProfileUserDataDir(), pm->getProfileUserDataDir());
  EXPECT_EQ(PathFilterManager::pathFilterRegex(), "C:\\\\private|\\\\.bak$");
  pm->setNelvorSyncDir("");
  pm->logoutProfile();
}

}  // namespace
}  // namespace Nelvor::API
