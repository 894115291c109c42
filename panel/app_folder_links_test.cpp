// The application folder link on a fake shell; the password reset with the real PHP interpreter
// running a reset script of ours through the install root's php\php.exe.
#include "panel/app_folder_links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "os/testing/fake_shell_opener.h"
#include "os/testing/fake_system_info.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/row_steps.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/log_capture.h"
#include "panel/testing/scripted_screen.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

using ::testing::ElementsAre;
using testing::ShownBox;

// Prints each argument in brackets, the working folder's name, bytes from 128 up, an error line,
// and exits with HX_RESET_EXIT.
constexpr char kResetScript[] = R"(<?php
echo "args " . $argc . "\r\n";
for ($i = 0; $i < $argc; ++$i) echo "[" . $argv[$i] . "]";
echo "\r\nin " . basename(getcwd()) . "\n";
echo "caf\xC3\xA9 \xFF\x80end";
fwrite(STDERR, "warning on stderr\n");
exit((int)getenv("HX_RESET_EXIT"));
)";

class ResetAdminPasswordTest : public ::testing::Test {
 protected:
  ResetAdminPasswordTest()
      : scope_({nullptr, nullptr, nullptr, nullptr, &shell_, &screen_}),
        saved_folder_(std::filesystem::current_path()) {
    SetInstallRoot(root_.Root());
    root_.PlaceScript("php\\php.exe", "exec php \"$@\"\n");
    root_.Write("htdocs\\resources\\backup\\resetadminpw.php", kResetScript);
    std::filesystem::current_path(root_.Root());
    ::setenv("HX_RESET_EXIT", "0", 1);
  }
  ~ResetAdminPasswordTest() override {
    std::filesystem::current_path(saved_folder_);
    ::unsetenv("HX_RESET_EXIT");
    SetInstallRoot("");
  }
  std::string Script() const {
    return root_.Root() + "\\htdocs\\resources\\backup\\resetadminpw.php";
  }

  testing::FixtureRoot root_;
  testing::ScriptedScreen screen_;
  hx::os::testing::FakeShellOpener shell_;
  ScopedPanelSystem scope_;
  testing::LogCapture log_;
  std::filesystem::path saved_folder_;
};

TEST_F(ResetAdminPasswordTest, ApplicationFolderOpensHtdocsAsAnAbsolutePath) {
  OnApplicationFolder();
  EXPECT_THAT(shell_.Opened(), ElementsAre(root_.Root() + "/htdocs"));
  EXPECT_TRUE(screen_.Boxes().empty());
  SetInstallRoot("relative root");
  OnApplicationFolder();
  EXPECT_EQ(shell_.Opened().back(), root_.Root() + "/relative root/htdocs");
}

TEST_F(ResetAdminPasswordTest, CancelRunsNothing) {
  screen_.text_answers.push_back(std::nullopt);
  std::filesystem::remove(root_.Native("php\\php.exe"));
  OnResetAdminPassword();
  ASSERT_EQ(screen_.Boxes().size(), 1u);  // only the entry
  EXPECT_EQ(screen_.Boxes()[0].caption, "Reset Admin Password");
  EXPECT_EQ(screen_.Boxes()[0].text,
            "To reset Admin Password for the main default site, specify \"default\". \r\n"
            "To reset Admin Password for a different site, specify the hostname "
            "(e.g. files.example.org)");
}

struct SiteCase {
  const char* name;
  friend void PrintTo(const SiteCase& c, std::ostream* os) { *os << c.name; }
  std::string site;
  std::string arguments;  // as the script prints them
};

class ResetSiteTest : public ResetAdminPasswordTest,
                      public ::testing::WithParamInterface<SiteCase> {};

TEST_P(ResetSiteTest, SiteReachesTheScriptAsOneArgument) {
  screen_.text_answers.push_back(GetParam().site);
  OnResetAdminPassword();
  ASSERT_EQ(screen_.Boxes().size(), 2u);
  std::string arguments = GetParam().arguments;
  if (auto at = arguments.find("SCRIPT"); at != std::string::npos)
    arguments.replace(at, 6, root_.Native("htdocs\\resources\\backup\\resetadminpw.php"));
  const std::string folder = std::filesystem::path(root_.Root()).filename().string();
  EXPECT_EQ(screen_.Boxes()[1].caption, "Completed Reset");
  EXPECT_EQ(screen_.Boxes()[1].text, "Reset Admin Password Completed\r\n\r\n" + arguments +
                                         "\r\nin " + folder + "\ncaf end");
  EXPECT_TRUE(log_.Lines().empty());  // the output may hold the new password
}

INSTANTIATE_TEST_SUITE_P(
    Sites, ResetSiteTest,
    ::testing::Values(
        SiteCase{"Default", "default", "args 1\r\n[SCRIPT]"},
        SiteCase{"DefaultInOtherCase", "Default", "args 3\r\n[SCRIPT][-h][Default]"},
        SiteCase{"Empty", "", "args 2\r\n[SCRIPT][-h]"},
        SiteCase{"Blank", "my site", "args 3\r\n[SCRIPT][-h][my site]"},
        SiteCase{"QuotesAndBackslashes", "a\"b\\\" c\\", "args 3\r\n[SCRIPT][-h][a\"b\\\" c\\]"},
        SiteCase{"HostName", "files.example.org", "args 3\r\n[SCRIPT][-h][files.example.org]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResetAdminPasswordTest, ScriptThatFailsIsReportedWithItsExitCodeAndOutput) {
  ::setenv("HX_RESET_EXIT", "3", 1);
  screen_.text_answers.push_back("default");
  OnResetAdminPassword();
  ASSERT_EQ(screen_.Boxes().size(), 2u);
  EXPECT_EQ(screen_.Boxes()[1].caption, "Failed");
  EXPECT_THAT(screen_.Boxes()[1].text,
              ::testing::StartsWith("Failed to reset admin password 3\r\n\r\nargs 1\r\n["));
  EXPECT_THAT(screen_.Boxes()[1].text, ::testing::EndsWith("caf end"));
}

TEST_F(ResetAdminPasswordTest, MissingInterpreterOrScriptStopsBeforeRunning) {
  screen_.text_answers = {"default", "default", "default"};
  std::filesystem::remove(root_.Native("htdocs\\resources\\backup\\resetadminpw.php"));
  OnResetAdminPassword();
  std::filesystem::remove(root_.Native("php\\php.exe"));
  OnResetAdminPassword();
  ASSERT_EQ(screen_.Boxes().size(), 4u);
  EXPECT_EQ(screen_.Boxes()[1],
            (ShownBox{"Failed",
                      "Reset Admin Password Script doesn't exist " + root_.Root() +
                          "\\htdocs\\resources\\backup\\resetadminpw.php",
                      BoxIcon::Information, false}));
  EXPECT_EQ(screen_.Boxes()[3], (ShownBox{"Failed",
                                          "PHP EXE doesn't exist for Post Upgrade Steps " +
                                              root_.Root() + "\\php\\php.exe",
                                          BoxIcon::Information, false}));
}

TEST_F(ResetAdminPasswordTest, InterpreterThatCannotStartGivesTheErrorsShortName) {
  // Present but not a program.
  root_.Write("php\\php.exe", "not a program");
  std::filesystem::permissions(root_.Native("php\\php.exe"), std::filesystem::perms::owner_read);
  screen_.text_answers.push_back("default");
  OnResetAdminPassword();
  ASSERT_EQ(screen_.Boxes().size(), 2u);
  EXPECT_EQ(screen_.Boxes()[1],
            (ShownBox{"Failed", "Failed to reset admin password System exception",
                      BoxIcon::Information, false}));
}

TEST_F(ResetAdminPasswordTest, XamppRootMovesTheWorkingFolderToItsParent) {
  hx::os::testing::FakeSystemInfo system;
  HandlerScope handlers(nullptr, &system);
  SetInstallRoot(root_.Root() + "/xampp");
  screen_.text_answers.push_back(std::nullopt);
  OnResetAdminPassword();
  EXPECT_EQ(system.working_folder, "/opt/hx/bin");  // cancelled: nothing changes
  screen_.text_answers.push_back("default");
  OnResetAdminPassword();  // no PHP under this root
  EXPECT_EQ(system.working_folder, root_.Root() + "/");
  EXPECT_EQ(screen_.Boxes().back().text, "PHP EXE doesn't exist for Post Upgrade Steps " +
                                             root_.Root() + "/xampp\\php\\php.exe");
}

TEST(DrainOutputTest, BothStreamsAreReadTogether) {
  // More error output than a pipe holds, written before any standard output: reading standard
  // output first would stall the writer.
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  std::thread writer([&] {
    const std::string noise(1 << 20, 'e');
    (void)!::write(err[1], noise.data(), noise.size());
    ::close(err[1]);
    (void)!::write(out[1], "ok\xC3\xA9!", 5);
    ::close(out[1]);
  });
  EXPECT_EQ(DrainOutputDiscardingErrors(out[0], err[0]), "ok!");
  writer.join();
  ::close(out[0]);
  ::close(err[0]);
}

}  // namespace
}  // namespace Nelvor::Sync
