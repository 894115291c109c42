#include "platform/util/system_folders.h"

#include <Poco/Exception.h>
#include <Poco/PipeStream.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "os/testing/fake_shell_opener.h"
#include "os/testing/fake_system_info.h"
#include "os/windows_command_line.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/system/testing_singleton_session.h"
#include "platform/system/user_manager.h"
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
  RunningAsService(false);
  EXPECT_EQ(selectDefaultMediaSyncStorePath(), "\\home\\tester\\Pictures");
  RunningAsService(true);
  for (const std::string& folder :
       {getDesktopPath(), getDocumentsPath(), getUserHomePath(), getMusicPath(), getMoviesPath(),
        getPicturesPath(), getDownloadsPath()}) {
    EXPECT_EQ(folder, "");
  }
}

// A service has no pictures folder: media are kept in the logged-in profile's user data folder.
class MediaSyncStoreOfAServiceTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    setSystemInfo(&info_);
  }
  void TearDown() override {
    RunningAsService(false);
    setSystemInfo(nullptr);
    AppRootFixture::TearDown();
  }
  hx::os::testing::FakeSystemInfo info_;
  System::testing::SingletonSession session_;
};

TEST_F(MediaSyncStoreOfAServiceTest, IsTheProfilesUserDataFolder) {
  makeProfile("svc", key_);
  Data::ProfileManager* profiles = Nelvor::UserManager()->getProfileManager();
  std::string message;
  ASSERT_TRUE(profiles->loginProfile("svc", key_, root_, false, message)) << message;
  RunningAsService(true);
  const std::string own = profiles->getProfileUserDataDir();
  EXPECT_EQ(own, profiles->getProfileRootDir() + "\\userdata");
  EXPECT_EQ(selectDefaultMediaSyncStorePath(), own);
  profiles->setProfileUserDataDir("D:\\media store");
  EXPECT_EQ(selectDefaultMediaSyncStorePath(), "D:\\media store");
  RunningAsService(false);
  EXPECT_EQ(selectDefaultMediaSyncStorePath(), "\\home\\tester\\Pictures");
  profiles->logoutProfile();
}

TEST(LaunchTest, CommandLineJoinsArgumentsAsGiven) {
  const std::string path = "C:\\media\\-o out\" x.mp4";
  const std::string line =
      buildLaunchCommandLine("ffmpeg.exe", {"-i", hx::os::QuoteWindowsArg(path)});
  EXPECT_EQ(line, "ffmpeg.exe -i " + hx::os::QuoteWindowsArg(path));
  EXPECT_EQ(hx::os::ParseWindowsCommandLine(line),
            (std::vector<std::string>{"ffmpeg.exe", "-i", path}));
  EXPECT_EQ(buildLaunchCommandLine("prog", {}), "prog");
  EXPECT_EQ(buildLaunchCommandLine("prog", {"a b", ""}), "prog a b ");
}

#ifdef _WIN32
constexpr const char* kProbe = "hx-probe.exe";
constexpr const char* kProbeBuilt = "hx-launch-probe.exe";
#else
constexpr const char* kProbe = "hx-probe";
constexpr const char* kProbeBuilt = "hx-launch-probe";
#endif

// The launches run the stand-in program built beside the test program (testing/launch_probe),
// copied into the program folder that the fake system information names.
class LaunchInProgramFolderTest : public SystemFoldersTest {
 protected:
  void SetUp() override {
    const std::filesystem::path built =
        std::filesystem::path(nativePath(getCurrentExePath())) / kProbeBuilt;
    SystemFoldersTest::SetUp();
    info_.program_file = (scratch_.path() / "host").string();
    std::filesystem::copy_file(built, scratch_.path() / kProbe);
  }
  static std::string readAll(Poco::Pipe& pipe) {
    Poco::PipeInputStream in(pipe);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  Nelvor::testing::ScratchDir scratch_{"launch"};
};

TEST_F(LaunchInProgramFolderTest, ErrorPipeOnlyReachesItsEndWhenTheChildEnds) {
  const std::string name = "my \"clip\" -y.mp4";
  Poco::Pipe errors;
  LaunchedProcess child =
      launchImpl(kProbe, {"-i", hx::os::QuoteWindowsArg(name)}, nullptr, nullptr, &errors);
  EXPECT_GT(child.id(), 0);
  EXPECT_EQ(readAll(errors), "-i\n" + name + "\n");
  EXPECT_EQ(child.wait(), 3);
}

// Input, output and error each go through the caller's pipe.
TEST_F(LaunchInProgramFolderTest, EveryPipeReachesTheChild) {
  Poco::Pipe input, output, errors;
  LaunchedProcess child = launchImpl(kProbe, {"--copy-input", "a b"}, &input, &output, &errors);
  const std::string sent = "line one\nline\ttwo\n";
  ASSERT_EQ(input.writeBytes(sent.data(), static_cast<int>(sent.size())),
            static_cast<int>(sent.size()));
  input.close(Poco::Pipe::CLOSE_WRITE);
  EXPECT_EQ(readAll(output), sent);
  EXPECT_EQ(readAll(errors), "--copy-input\na\nb\n");
  EXPECT_EQ(child.wait(), 3);
}

TEST_F(LaunchInProgramFolderTest, AProgramThatCannotStartRaises) {
  try {
    launchImpl("hx-no-such-program", {"x"}, nullptr, nullptr, nullptr);
    FAIL() << "launched";
  } catch (const Poco::SystemException& e) {
    EXPECT_EQ(e.message(), "Cannot launch process: hx-no-such-program");
  }
}

#ifndef _WIN32
TEST_F(LaunchInProgramFolderTest, BrowserCommandOrTheDesktopOpensTheUrl) {
  hx::os::testing::FakeShellOpener opener;
  setShellOpener(&opener);
  launchDefaultBrowser("https://example.net/a?b=1");
  scratch_.write("localconfig.xml", Nelvor::testing::rowDocument(Nelvor::testing::entry(
                                        "BrowserLaunchCommand", "string", "")));
  launchDefaultBrowser("https://example.net/b");
  EXPECT_EQ(opener.Opened(),
            (std::vector<std::string>{"https://example.net/a?b=1", "https://example.net/b"}));
  scratch_.write("localconfig.xml",
                 Nelvor::testing::rowDocument(Nelvor::testing::entry(
                     "BrowserLaunchCommand", "string", "\\no\\such\\browser.exe")));
  launchDefaultBrowser("https://example.net/c");
  EXPECT_EQ(opener.Opened().size(), 2u);
  setShellOpener(nullptr);
}
#endif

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
