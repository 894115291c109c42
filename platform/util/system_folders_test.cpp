#include "platform/util/system_folders.h"

#include <gtest/gtest.h>

#include "os/testing/fake_system_info.h"
#include "platform/misc/singletons.h"
#include "platform/util/path.h"

namespace Nelvor::Util {
namespace {

class SystemFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { setSystemInfo(&info_); }
  void TearDown() override {
    setSystemInfo(nullptr);
    RunningAsService(false);
  }
  hx::os::testing::FakeSystemInfo info_;
};

TEST_F(SystemFoldersTest, SpecialFoldersOfTheUser) {
  RunningAsService(false);
  EXPECT_EQ(getDesktopPath(), "\\home\\tester\\Desktop");
  EXPECT_EQ(getDocumentsPath(), "\\home\\tester\\Documents");
  EXPECT_EQ(getUserHomePath(), getDocumentsPath());
  EXPECT_EQ(getMusicPath(), "\\home\\tester\\Music");
  EXPECT_EQ(getMoviesPath(), "\\home\\tester\\Videos");
  EXPECT_EQ(getPicturesPath(), "\\home\\tester\\Pictures");
  EXPECT_EQ(getDownloadsPath(), "\\home\\tester\\Downloads");
}

TEST_F(SystemFoldersTest, AServiceHasNoSpecialFolders) {
  RunningAsService(true);
  for (const std::string& folder :
       {getDesktopPath(), getDocumentsPath(), getUserHomePath(), getMusicPath(), getMoviesPath(),
        getPicturesPath(), getDownloadsPath()}) {
    EXPECT_EQ(folder, "");
  }
}

TEST(FixedAnswersTest, PermissionsMountsAndScreenShots) {
  EXPECT_TRUE(setCustomPermissions("", false));
  EXPECT_TRUE(setCustomPermissions("C:\\no\\such\\file", true));
  EXPECT_TRUE(isDirMounted(""));
  EXPECT_TRUE(isDirMounted("Z:\\not\\there"));
  auto raw = std::make_shared<Data::RawData>(std::uint64_t{4});
  auto kept = raw;
  EXPECT_FALSE(getScreenShot("shot.png", raw));
  EXPECT_EQ(raw, kept);
  std::shared_ptr<Data::RawData> none;
  EXPECT_FALSE(getScreenShot("shot.png", none));
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace Nelvor::Util
