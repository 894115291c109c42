#include "panel/panel_log.h"

#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/NullChannel.h>
#include <Poco/PatternFormatter.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "os/testing/temp_dir.h"
#include "panel/install_root.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {
namespace fs = std::filesystem;

// The lines of the file at UTF-8 path `path`.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(fs::path(std::u8string(path.begin(), path.end())));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PanelLogTest : public ::testing::Test {
 protected:
  ~PanelLogTest() override {
    Poco::Logger::root().setChannel(new Poco::NullChannel);
    PanelLogger().setChannel(new Poco::NullChannel);
  }
  hx::os::testing::TempDir dir_;
};

TEST_F(PanelLogTest, AbsentLogIsCreatedAndBeginsWithTheBanner) {
  const std::string root = hx::winpath::ToNative(dir_.path() + "\\r\xC3\xA9seau");
  Poco::File(root).createDirectories();
  SetUpLog(root);
  PanelLogger().trace("after the banner");
  const auto lines = Lines(hx::winpath::ToNative(root + "\\hxpanel.log"));
  ASSERT_EQ(lines.size(), 8u);
  const std::regex prefix(R"(^\d\d-\d\d-\d\d \d\d:\d\d:\d\d:\d\d\d \[\d+\] I: )");
  const std::vector<std::string> starts = {"***********HXPANEL LOG STARTUP **********",
                                           "Running on OS : ",
                                           "Running on OS Version : ",
                                           "Running on OS Arch : ",
                                           "Running App Arch   : 32 bit",
                                           "Built on : ",
                                           "Host Name : "};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, prefix)) << lines[i];
    EXPECT_TRUE(m.suffix().str().starts_with(starts[i])) << lines[i];
  }
  EXPECT_TRUE(std::regex_search(lines[5], std::regex(R"(Built on : [A-Z][a-z]{2} [ 1-3]\d \d{4}$)")))
      << lines[5];
  EXPECT_TRUE(std::regex_search(lines[7], std::regex(R"(\] T: after the banner$)"))) << lines[7];
}

TEST_F(PanelLogTest, ChannelSettings) {
  SetUpLog(dir_.path());
  auto* formatting = dynamic_cast<Poco::FormattingChannel*>(Poco::Logger::root().getChannel().get());
  ASSERT_NE(formatting, nullptr);
  EXPECT_EQ(formatting->getFormatter()->getProperty("pattern"), "%m-%d-%y %H:%M:%S:%i [%I] %q: %t");
  EXPECT_EQ(formatting->getFormatter()->getProperty("times"), "local");
  auto* file = dynamic_cast<Poco::FileChannel*>(formatting->getChannel().get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->getProperty("path"), hx::winpath::ToNative(dir_.path() + "\\hxpanel.log"));
  EXPECT_EQ(file->getProperty("rotation"), "10 M");
  EXPECT_EQ(file->getProperty("purgeAge"), "10 days");
  EXPECT_EQ(file->getProperty("purgeCount"), "10");
  EXPECT_EQ(Poco::Logger::root().getLevel(), Poco::Message::PRIO_TRACE);
  EXPECT_EQ(PanelLogger().getLevel(), Poco::Message::PRIO_TRACE);
}

TEST_F(PanelLogTest, ReadOnlyLogIsLeftAloneAndNothingIsLogged) {
  const std::string log = dir_.path() + "/hxpanel.log";
  std::ofstream(log) << "old line\n";
  fs::permissions(log, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  SetUpLog(dir_.path());
  PanelLogger().information("dropped");
  EXPECT_EQ(Lines(log), std::vector<std::string>{"old line"});
}

TEST_F(PanelLogTest, ExistingLogIsAppendedTo) {
  const std::string log = dir_.path() + "/hxpanel.log";
  std::ofstream(log) << "old line\n";
  SetUpLog(dir_.path());
  const auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "old line");
}

TEST(PanelTextTest, WideTextsAndMultiStrings) {
  EXPECT_EQ(ToWide("C:\\Srv\\r\xC3\xA9seau"), u"C:\\Srv\\r\u00E9seau");
  EXPECT_EQ(BuildMultiString({u"A", u"B"}), std::u16string(u"A\0B\0\0", 5));
  EXPECT_EQ(BuildMultiString({}), std::u16string(1, u'\0'));
}

TEST(InstallRootTest, PathsAreTheRootABackslashAndTheRelativePart) {
  SetInstallRoot("/srv/hx");
  EXPECT_EQ(PanelPath("nssm.exe"), "/srv/hx\\nssm.exe");
}

}  // namespace
}  // namespace Nelvor::Sync
