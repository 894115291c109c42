// The rows and dialogs at an install root whose folders carry letters outside ASCII (Latin
// letters whose UTF-8 bytes lie in 0x80-0x9F, Greek and CJK): each finds, reads, copies, changes
// or hands on the install's files at their real names, through the panel's seams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/program_names.h"
#include "os/testing/fake_process_launcher.h"
#include "os/testing/fake_process_table.h"
#include "os/testing/fake_registry_store.h"
#include "os/testing/fake_service_registry.h"
#include "os/testing/fake_shell_opener.h"
#include "panel/app_folder_links.h"
#include "panel/async_orchestrator.h"
#include "panel/csr_dialogs.h"
#include "panel/database_row.h"
#include "panel/doc_preview_row.h"
#include "panel/handler_steps.h"
#include "panel/install_root.h"
#include "panel/install_ssl_dialog.h"
#include "panel/panel_system.h"
#include "panel/push_webdrm_rows.h"
#include "panel/testing/scripted_screen.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::compat::Utf8Path;
using hx::compat::Utf8String;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<std::string> kInstallFolders = {"Prögramme", "Härbex-ÄÖÜß", "Ωmega-資料"};

class InstallRootPathsTest : public ::testing::Test {
 protected:
  InstallRootPathsTest()
      : services_(store_),
        scope_({&services_, &processes_, &launcher_, &store_, &shell_, &screen_}) {}

  void SetUp() override {
    scratch_ =
        fs::temp_directory_path() /
        Utf8Path("hx-panel-root-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(scratch_);
    fs::path root = scratch_;
    for (const std::string& folder : kInstallFolders) root /= Utf8Path(folder);
    fs::create_directories(root);
    saved_root_ = InstallRoot();
    saved_conf_ = hx::compat::GetEnv("OPENSSL_CONF");
    SetInstallRoot(Utf8String(root));
  }
  void TearDown() override {
    SetInstallRoot(saved_root_);
    // The request's run of OpenSSL names its configuration in this process's environment.
#ifdef _WIN32
    ::_putenv_s("OPENSSL_CONF", saved_conf_ ? saved_conf_->c_str() : "");
#else
    if (saved_conf_) {
      ::setenv("OPENSSL_CONF", saved_conf_->c_str(), 1);
    } else {
      ::unsetenv("OPENSSL_CONF");
    }
#endif
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // The install's file `relative` (Windows form) as this system names it.
  static fs::path At(const std::string& relative) {
    return Utf8Path(hx::winpath::ToNative(PanelPath(relative)));
  }
  static void Write(const std::string& relative, const std::string& text) {
    fs::create_directories(At(relative).parent_path());
    std::ofstream(At(relative), std::ios::binary) << text;
  }
  static std::string Read(const std::string& relative) {
    std::ifstream in(At(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(Utf8String(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Each folder from the scratch folder down to the root holds the one below it alone.
  void ExpectOneSpellingOfEachFolder() const {
    fs::path folder = scratch_;
    for (const std::string& name : kInstallFolders) {
      EXPECT_THAT(Names(folder), ElementsAre(name)) << Utf8String(folder);
      folder /= Utf8Path(name);
    }
  }
  bool NoFailureBox() const {
    return std::none_of(screen_.Boxes().begin(), screen_.Boxes().end(), [](const auto& box) {
      return box.caption == "Failed" || box.caption == "Error!";
    });
  }

  hx::os::testing::FakeRegistryStore store_;
  hx::os::testing::FakeServiceRegistry services_;
  hx::os::testing::FakeProcessTable processes_;
  hx::os::testing::FakeProcessLauncher launcher_;
  hx::os::testing::FakeShellOpener shell_;
  testing::ScriptedScreen screen_;
  ScopedPanelSystem scope_;
  fs::path scratch_;
  std::string saved_root_;
  std::optional<std::string> saved_conf_;
};

TEST_F(InstallRootPathsTest, ResetAdminPasswordRunsPhpOnItsScript) {
  Write("php\\php.exe", "MZ");
  Write("htdocs\\resources\\backup\\resetadminpw.php", "<?php");
  screen_.text_answers.push_back("default");
  OnResetAdminPassword();
  EXPECT_TRUE(NoFailureBox());
  const auto launches = launcher_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].options.program, hx::os::NativeProgramPath(PanelPath("php\\php.exe")));
  EXPECT_THAT(
      launches[0].options.args,
      ElementsAre(hx::winpath::ToNative(PanelPath("htdocs\\resources\\backup\\resetadminpw.php"))));
  ExpectOneSpellingOfEachFolder();
}

TEST_F(InstallRootPathsTest, SetupToolQueueSettingsAndJavaAreFound) {
  // The tool under the name this system gives it.
  const fs::path tool = Utf8Path(hx::os::NativeProgramPath(PanelPath("tools\\hx-setup-cli.exe")));
  fs::create_directories(tool.parent_path());
  std::ofstream(tool, std::ios::binary) << "MZ";
  EXPECT_TRUE(RunSetupCli("install")) << screen_.Boxes().back().text;
  Write("htdocs\\config\\queue-sample.php", "<?php return [];");
  EXPECT_TRUE(EnsureQueuePhp());
  EXPECT_EQ(Read("htdocs\\config\\queue.php"), "<?php return [];");
  Write("java\\bin\\java.exe", "MZ");
  std::string home, java;
  EXPECT_TRUE(DetectLocalJava(home, java));
  EXPECT_EQ(java, PanelPath("java\\bin\\java.exe"));
  Write("pushservice\\.env.dist", "PORT=1");
  EXPECT_TRUE(EnsurePushEnvFile());
  EXPECT_EQ(Read("pushservice\\.env"), "PORT=1");
  EXPECT_TRUE(NoFailureBox());
  EXPECT_THAT(Names(At("htdocs\\config")), ElementsAre("queue-sample.php", "queue.php"));
  ExpectOneSpellingOfEachFolder();
}

TEST_F(InstallRootPathsTest, DatabaseLockGoesAndItsSettingsGetAbsolutePaths) {
  Write("mongodb\\bin\\data\\mongod.lock", "1");
  Write("mongodb\\bin\\mongodb.conf", "dbpath=data\nlogpath=log\\mongodb.log\n");
  KillDatabaseProcess();
  EXPECT_THAT(Names(At("mongodb\\bin\\data")), IsEmpty());
  MakeDatabasePathsAbsolute();
  const std::string folder = hx::winpath::ToNative(PanelPath("mongodb\\bin"));
  const std::string sep(1, fs::path::preferred_separator);
  EXPECT_THAT(Read("mongodb\\bin\\mongodb.conf"),
              ::testing::HasSubstr("dbpath=" + folder + sep + "data"));
  ExpectOneSpellingOfEachFolder();
}

TEST_F(InstallRootPathsTest, CertificateRequestAndCertificateInstallReachTheirFiles) {
  Write("apache\\bin\\openssl.exe", "MZ");
  // The stand-in OpenSSL writes nothing: the request and key are there already.
  Write("htdocs\\config\\server.csr", "-----BEGIN CERTIFICATE REQUEST-----");
  Write("htdocs\\config\\server.key", "-----BEGIN PRIVATE KEY-----");
  const auto csr = GenerateCsr(InstallRoot(), {.country = "DE",
                                               .state = "Bayern",
                                               .city = "Köln",
                                               .company = "Härbex",
                                               .unit = "IT",
                                               .domain = "files.example.org"});
  ASSERT_TRUE(csr) << (screen_.Boxes().empty() ? "" : screen_.Boxes().back().text);
  EXPECT_EQ(*csr, "-----BEGIN CERTIFICATE REQUEST-----");

  Write("apache\\conf\\ssl.crt\\server.crt", "old certificate");
  Write("apache\\conf\\ssl.key\\server.key", "old key");
  Write("Neu-Ω\\zertifikat.pem", "-----BEGIN CERTIFICATE-----new");
  Write("Neu-Ω\\schlüssel.pem", "-----BEGIN PRIVATE KEY-----new");
  screen_.yes_no_answers.push_back(true);
  EXPECT_TRUE(InstallCertificates(InstallRoot(),
                                  hx::winpath::ToNative(PanelPath("Neu-Ω\\zertifikat.pem")),
                                  hx::winpath::ToNative(PanelPath("Neu-Ω\\schlüssel.pem")), ""))
      << screen_.Boxes().back().text;
  EXPECT_EQ(Read("apache\\conf\\ssl.crt\\server.crt"), "-----BEGIN CERTIFICATE-----new");
  EXPECT_EQ(Read("apache\\conf\\ssl.key\\server.key"), "-----BEGIN PRIVATE KEY-----new");
  EXPECT_EQ(Names(At("apache\\conf\\ssl.key")).size(), 2u);  // the key and its backup
  EXPECT_TRUE(NoFailureBox());
  ExpectOneSpellingOfEachFolder();
}

TEST_F(InstallRootPathsTest, ConfigLinkHandsTheEditorTheRealPath) {
  Write("apache\\conf\\httpd.conf", "Listen 80");
  OpenConfigLink(PanelPath("apache\\conf\\httpd.conf"));
  ASSERT_EQ(shell_.Edited().size(), 1u);
  EXPECT_EQ(Utf8Path(shell_.Edited()[0]), At("apache\\conf\\httpd.conf"));
  EXPECT_TRUE(fs::exists(Utf8Path(shell_.Edited()[0])));
}

}  // namespace
}  // namespace Nelvor::Sync
