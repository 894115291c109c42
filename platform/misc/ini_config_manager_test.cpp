/*
 * Runs the settings database on real files in a temporary folder: first unopened, then opened and
 * written, and last after an open that must fail.
 */
#include "platform/misc/ini_config_manager.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/misc/testing/log_capture.h"
#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/testing/temp_dir.h"

namespace Nelvor::Misc {
namespace {

TEST(IniConfigManagerTest, ValuesInAPlainFile) {
  hx::testing::TempDir dir;
  IniConfigManager ini;
  EXPECT_EQ(ini.getConfigValue("NELVOR", "INITCOMPLETE", "0"), "0");  // never opened
  EXPECT_FALSE(ini.doesConfigExist("NELVOR", "INITCOMPLETE"));
  ini.openDB(dir.File("ini.db"), "");
  EXPECT_TRUE(std::filesystem::exists(dir.File("ini.db")));
  ini.setConfigValue("NELVOR", "INITCOMPLETE", "1");
  // The repeated write has to take the update branch, since a second insert would break the
  // primary key; the row count of 1 below confirms it.
  ini.setConfigValue("NELVOR", "INITCOMPLETE", "1");
  EXPECT_EQ(ini.getConfigValue("NELVOR", "INITCOMPLETE", "0"), "1");
  EXPECT_EQ(ini.getConfigValue("NELVOR", "MISSING", "d"), "d");

  wxSQLite3Database raw;
  raw.Open(dir.File("ini.db"));  // readable without a key
  EXPECT_EQ(raw.ExecuteScalar("select count(*) from CONFIG;"), 1);
}

TEST(IniConfigManagerTest, AFailedOpenIsLoggedAndLaterUseRaisesAnAssertion) {
  hx::testing::TempDir dir;
  hx::testing::LogCapture log("UserManager");
  IniConfigManager ini;
  // SQLite creates a missing file but not missing folders, so this open fails.
  ini.openDB(dir.File("no/such/folder/ini.db"), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  // rfind from position 0 tests the start of the line only, leaving the rest of the message open.
  EXPECT_EQ(log.Lines()[0].rfind("SQLITE_CANTOPEN[]: ", 0), 0u);
  EXPECT_THROW(ini.getConfigValue("NELVOR", "X", "d"), Poco::AssertionViolationException);
  EXPECT_THROW(ini.setConfigValue("NELVOR", "X", "1"), Poco::AssertionViolationException);
}

}  // namespace
}  // namespace Nelvor::Misc
