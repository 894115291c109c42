#include "platform/util/allowed_paths.h"

#include <gtest/gtest.h>

#include "platform/api/forwarders.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/system/root_list_manager.h"
#include "platform/system/testing_singleton_session.h"
#include "platform/system/user_manager.h"

namespace Nelvor::Util {
namespace {

class AllowedPathsTest : public hx::testing::AppRootFixture {
 protected:
  System::testing::SingletonSession session_;
  void TearDown() override {
    System::RootListManager* roots = Nelvor::RootListManager();
    for (const char* root : {"C:\\Shared", "USBDRIVES"}) roots->rootPathRemove(root);
    roots->enableRoots(false);
    AppRootFixture::TearDown();
  }
};

TEST_F(AllowedPathsTest, RootsSwitchedOnAcceptOnlyPathsUnderARoot) {
  System::RootListManager* roots = Nelvor::RootListManager();
  ASSERT_EQ(roots->rootPathAdd("C:\\Shared", true, false, "Shared"), 1);
  roots->enableRoots(true);
  const struct {
    const char* path;
    bool allowed;
  } kCases[] = {
      {"C:\\Shared", true},
      {"c:\\shared\\docs\\a.txt", true},
      {"C:/Shared/docs", true},
      {"C:\\Shared2\\a.txt", false},
      {"D:\\other", false},
      {"C:\\Shared\\..\\Windows", false},
      {"C:\\Shared\\..", false},
      {"..\\C:\\Shared", false},
      {"..", false},
      {"C:\\Shared\\..x\\a", true},
      {"COMPUTERROOT", true},
      {"usbdrives", true},
      {"", true},
      {"computerroot", false},
      {"SYNCEDFILES", false},
      {"/media/stick", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(isAllowedPath(c.path, false, true), c.allowed) << c.path;

  // The platform log is reachable although it lies under no root.
  const std::string log = API::ProfileManager::getAppRoot() + "\\logs\\nelvor.log";
  ASSERT_FALSE(API::ProfileManager::getAppRoot().empty());
  EXPECT_TRUE(isAllowedPath(log, false, true));

  ASSERT_EQ(roots->rootPathAdd("USBDRIVES", true, false, "USB"), 1);
  EXPECT_TRUE(isAllowedPath("/media/stick", false, true));
}

TEST_F(AllowedPathsTest, RootsSwitchedOffAcceptAllButParentsAndFilteredPaths) {
  makeProfile("pf", "k3y");
  withProfileDb("pf", "k3y", [](Misc::ConfigDb& db) { db.addPathFilter("C:\\Secret"); });
  Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
  std::string message;
  ASSERT_TRUE(pm->loginProfile("pf", "k3y", root_, false, message)) << message;
  Nelvor::RootListManager()->enableRoots(false);

  EXPECT_TRUE(isAllowedPath("D:\\anything\\at\\all", false, true));
  EXPECT_FALSE(isAllowedPath("D:\\a\\..\\b", false, true));
  EXPECT_FALSE(isAllowedPath("c:\\secret\\plans.txt", false, true));
  EXPECT_FALSE(isAllowedPath("C:/SECRET", false, true));
  EXPECT_TRUE(isAllowedPath("c:\\secret\\plans.txt", false, false));
  EXPECT_FALSE(isAllowedPath("SYNCEDFILES", false, true));

  pm->setNelvorSyncDir("E:\\Sync");
  EXPECT_TRUE(isAllowedPath("SYNCEDFILES", false, true));
  EXPECT_TRUE(isAllowedPath("SYNCEDFILES\\", false, true));
  EXPECT_EQ(translatePath("SYNCEDFILES"), "E:\\Sync");
  EXPECT_EQ(translatePath("SYNCEDFILES\\sub"), "SYNCEDFILES\\sub");
  pm->setNelvorSyncDir("");
  EXPECT_EQ(translatePath("SYNCEDFILES"), "SYNCEDFILES");
  EXPECT_EQ(translatePath("a/b"), "a\\b");
  pm->logoutProfile();
}

// "." pieces and doubled separators do not lead around a path filter or out of a root, roots on
// or off; what the path library cannot parse is refused.
TEST_F(AllowedPathsTest, FiltersAndRootsSeeTheNormalForm) {
  makeProfile("pf", "k3y");
  withProfileDb("pf", "k3y", [](Misc::ConfigDb& db) { db.addPathFilter("C:\\Shared\\Secret"); });
  Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
  std::string message;
  ASSERT_TRUE(pm->loginProfile("pf", "k3y", root_, false, message)) << message;
  System::RootListManager* roots = Nelvor::RootListManager();
  ASSERT_EQ(roots->rootPathAdd("C:\\Shared", true, false, "Shared"), 1);
  const struct {
    const char* path;
    bool allowed;
  } kCases[] = {
      {"C:\\Shared\\Secret\\plans.txt", false},
      {"C:\\Shared\\.\\Secret\\plans.txt", false},
      {"C:\\Shared\\\\Secret\\plans.txt", false},
      {"C:/Shared//./Secret/", false},
      {"C:\\Shared\\Secret\\.", false},
      {"C:\\Shared\\.\\Public\\a.txt", true},
      {"C:\\Shared\\\\Public", true},
      {"C:\\.\\Shared", true},
      {"C:foo", false},
      {"1:\\x", false},
  };
  for (bool rootsOn : {false, true}) {
    roots->enableRoots(rootsOn);
    for (const auto& c : kCases) {
      EXPECT_EQ(isAllowedPath(c.path, false, true), c.allowed) << c.path << " roots " << rootsOn;
    }
  }
  // The roots see the normal form too: a "." piece does not make a path lie outside its root, and
  // a doubled separator does not make another folder lie under it.
  roots->enableRoots(true);
  EXPECT_FALSE(isAllowedPath("C:\\.\\Other\\a.txt", false, false));
  EXPECT_TRUE(isAllowedPath("C:\\Shared\\.\\Secret\\plans.txt", false, false));
  pm->logoutProfile();
}

TEST(AllowedFilesTest, ProtectedNamesAnywhereInAnyCase) {
  const struct {
    const char* name;
    bool allowed;
  } kCases[] = {
      {"PROFILE.DB", false}, {"old_profile.db.bak", false}, {"C:\\x\\rootlist.xml", false},
      {"Ini.Db", false},     {"profile.vr", false},         {"nelvor.db-journal", false},
      {"profile.txt", true}, {"photo.jpg", true},           {"", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(isAllowedFile(c.name), c.allowed) << c.name;
}

}  // namespace
}  // namespace Nelvor::Util
