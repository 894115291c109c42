#include "platform/system/root_list_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/wxsqlite3/testing/temp_dir.h"

namespace Nelvor::System {
namespace {

// An application root in a temporary folder, with its ini database.
class RootListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Nelvor::Settings()->getConfig()->init(dir_.Path().string());
    ini_ = std::make_shared<Misc::IniConfigManager>();
    ini_->init();
    Nelvor::Settings()->setIniConfigManager(ini_);
  }
  void TearDown() override { Nelvor::Settings()->setIniConfigManager(nullptr); }
  std::vector<RootListItem> List(
      const RootListManager& roots,
      RootListManager::RootListFilter filter = RootListManager::ROOTS_ALL) {
    std::vector<RootListItem> out;
    roots.getRootPathList(out, filter);
    return out;
  }
  hx::testing::TempDir dir_;
  std::shared_ptr<Misc::IniConfigManager> ini_;
};

TEST_F(RootListTest, IniDatabaseLivesInTheApplicationRoot) {
  EXPECT_TRUE(std::filesystem::exists(dir_.File("ini.db")));
}

TEST_F(RootListTest, SwitchIsOnOnlyForExactlyOne) {
  EXPECT_FALSE(RootListManager().enableRoots());
  RootListManager roots;
  roots.enableRoots(true);
  EXPECT_EQ(ini_->getConfigValue("NELVOR", "ENABLEROOTS", ""), "1");
  EXPECT_TRUE(RootListManager().enableRoots());
  for (const char* value : {"true", "01", "0"}) {
    ini_->setConfigValue("NELVOR", "ENABLEROOTS", value);
    EXPECT_FALSE(RootListManager().enableRoots()) << value;
  }
}

TEST_F(RootListTest, SavedRootsComeBackInPathOrder) {
  {
    RootListManager roots;
    EXPECT_EQ(roots.rootPathAdd("D:\\Media", false, false, ""), 1);
    EXPECT_EQ(roots.rootPathAdd("C:\\Docs", false, false, "Documents"), 1);
    EXPECT_EQ(roots.rootPathAdd("d:\\media", false, false, ""), 1);  // byte-wise: another path
    EXPECT_EQ(roots.rootPathAdd("D:\\Media", false, false, "again"), 0);
    EXPECT_EQ(roots.rootPathAdd("E:\\Temp", true, false, ""), 1);  // memory only
    auto all = List(roots);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].name, "D:\\Media");
    EXPECT_EQ(List(roots, RootListManager::ROOTS_WITHOUT_FIRST).size(), 3u);
    auto twice = List(roots);
    roots.getRootPathList(twice, RootListManager::ROOTS_ALL);
    EXPECT_EQ(twice.size(), 8u);  // the list appends
  }
  RootListManager reloaded;
  auto all = List(reloaded);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, "C:\\Docs");
  EXPECT_EQ(all[0].name, "Documents");
  EXPECT_EQ(all[1].path, "D:\\Media");
  EXPECT_EQ(all[1].name, "D:\\Media");  // saved with an empty name
  EXPECT_EQ(all[2].path, "d:\\media");
}

TEST_F(RootListTest, RemovingRewritesTheFile) {
  RootListManager roots;
  roots.rootPathAdd("D:\\Media", false, false, "");
  roots.rootPathAdd("E:\\Temp", true, false, "");
  EXPECT_EQ(roots.rootPathRemove("E:\\Temp"), 1);
  EXPECT_EQ(roots.rootPathRemove("E:\\Temp"), 0);
  EXPECT_EQ(roots.rootPathRemove("D:\\Media"), 1);
  EXPECT_TRUE(List(RootListManager()).empty());
}

TEST_F(RootListTest, ADamagedFileGivesNoRoots) {
  std::ofstream(dir_.File("rootlist.xml")) << "<variantrow><rowentry";
  RootListManager roots;
  EXPECT_TRUE(List(roots).empty());
  EXPECT_EQ(roots.rootPathAdd("X:\\", false, false, "x"), 1);
  EXPECT_EQ(List(RootListManager()).size(), 1u);
}

}  // namespace
}  // namespace Nelvor::System
