#include "ntfshelper/helper_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ntfshelper/testing/log_capture.h"

namespace {

namespace fs = std::filesystem;
using hx::ntfs::testing::LogCapture;

class HelperSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("helper_settings_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  fs::path dir_;
};

TEST_F(HelperSettingsTest, DefaultsWithoutAFile) {
  LogCapture log;
  HelperSettings s;
  loadHelperSettings((dir_ / "config.ini").string(), s, Poco::Logger::root());
  EXPECT_EQ(s.address, "127.0.0.1");
  EXPECT_EQ(s.helperKey, "");
  EXPECT_EQ(s.cacheExpiry, 30000);
  EXPECT_EQ(s.threadMaxThreads, 30);
  const std::vector<std::string> want = {
      "settings.bind address = 127.0.0.1", "settings.usestandard = 0",
      "settings.cacheexpiry = 30000",      "settings.threadpoolsize = 40",
      "settings.threadmaxqueued = 64",     "settings.threadmaxthreads = 30",
      "settings.threadidletime = 600"};
  EXPECT_EQ(log.lines(), want);
}

TEST_F(HelperSettingsTest, ReadingStopsAtAValueThatIsNoNumber) {
  LogCapture log;
  HelperSettings s;
  loadHelperSettings(Write("config.ini",
                           "; comment\n[Settings]\n Address = 127.0.0.2 \nHELPERKEY = s3cret\n"
                           "usestandard = 1\ncacheexpiry = soon\nthreadmaxthreads = 5\n"),
                     s, Poco::Logger::root());
  EXPECT_EQ(s.address, "127.0.0.2");
  EXPECT_EQ(s.helperKey, "s3cret");
  EXPECT_EQ(s.useStandard, "1");
  EXPECT_EQ(s.cacheExpiry, 30000);
  EXPECT_EQ(s.threadMaxThreads, 30);  // after the failing key: default
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(HelperSettingsTest, PathMapEntriesInTheReadersOrder) {
  LogCapture log;
  PathMap map;
  loadPathMap(Write("pathmap.ini", "[pathmaps]\nb = /srv/b\nA = /srv/a\n"), map,
              Poco::Logger::root());
  EXPECT_EQ(map, (PathMap{{"A", "/srv/a"}, {"b", "/srv/b"}}));
  const std::vector<std::string> want = {"Adding Path Map: A --> /srv/a",
                                         "Adding Path Map: b --> /srv/b"};
  EXPECT_EQ(log.lines(), want);
}

TEST_F(HelperSettingsTest, RealtimeSwitchIsOnlyExactlyOne) {
  for (const auto& [text, want] : {std::pair{"[misc]\nenable = 1\n", "1"},
                                   {"[misc]\nenable = true\nskipregex = ^tmp$\n", "true"}}) {
    LogCapture log;
    const RealtimeSettings r =
        loadRealtimeSettings(Write("realtimeconfig.ini", text), Poco::Logger::root());
    EXPECT_EQ(r.enable, want);
    EXPECT_TRUE(log.has("misc.enable = " + std::string(want)));
    EXPECT_TRUE(log.has(r.enable == "1" ? "Realtime Indexing Enabled..."
                                        : "Realtime Indexing Disabled because it is disabled"));
  }
}

TEST(MapRequestPathTest, FirstMatchingEntryInKeyOrder) {
  const PathMap map = {{"/ext", "D:\\Shares"}, {"/extra", "E:"}, {"/zz", "Z:"}};
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"/ext", "D:\\Shares"},                     // the whole path
      {"/ext/a/b.txt", "D:\\Shares\\a\\b.txt"},   // key and "/" at the start
      {"x\\/ext\\a", "x\\D:\\Shares\\a"},         // key and "\" in the middle
      {"/a/ext", "\\a\\ext"},                     // at the end without a separator: no match
      {"/ext/ext/c", "D:\\SharesD:\\Shares\\c"},  // every occurrence
      {"/extra/c", "E:\\c"},                      // "/ext" followed by "r": only /extra
      {"/zz/ext/c", "\\zzD:\\Shares\\c"},         // "/ext" sorts first and applies
      {"/other/p", "\\other\\p"},
  };
  for (const auto& c : kCases) EXPECT_EQ(mapRequestPath(c.in, map), c.out) << c.in;
}

}  // namespace
