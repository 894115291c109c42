#include "panel/push_webdrm_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/testing/temp_dir.h"
#include "panel/testing/row_harness.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::os::ServiceState;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RowState;

constexpr char kNoEnv[] = "Could not find .env file. Please contact support";
constexpr char kExitRule[] =
    "SYSTEM\\CurrentControlSet\\Services\\hxpushservice\\Parameters\\AppExit";

enum class Env { kNone, kDist, kEnv };

struct Case {
  const char* name;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  Env env;
  std::map<std::string, ServiceState> registered;
  bool java;  // the bundled java.exe is there
  void (*handler)();
  std::vector<std::string> boxes;
  std::vector<std::string> installed;  // through nssm
  std::vector<std::string> started;
  std::map<RowKey, std::string> texts;
};

class PushWebDrmTest : public testing::RowHarness {
 protected:
  PushWebDrmTest() {
    SetInstallRoot(dir_.path());
    fs::create_directories(dir_.Path("pushservice"));
  }
  void Place(Env env, bool java) {
    if (env == Env::kDist) std::ofstream(dir_.Path("pushservice/.env.dist")) << "PORT=1\n";
    if (env == Env::kEnv) std::ofstream(dir_.Path("pushservice/.env")) << "PORT=2\n";
    if (java) {
      fs::create_directories(dir_.Path("java/bin"));
      std::ofstream(dir_.Path("java/bin/java.exe")) << "";
    }
  }
  hx::os::testing::TempDir dir_{"hx-panel-push"};
};

class PushWebDrmEdgeTest : public PushWebDrmTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PushWebDrmEdgeTest, BoxesServicesAndRows) {
  const Case& c = GetParam();
  Place(c.env, c.java);
  for (const auto& [name, state] : c.registered) Register(name, state);
  c.handler();
  std::vector<std::string> boxes = c.boxes;
  for (auto& b : boxes)
    if (auto at = b.find("%ROOT%"); at != std::string::npos) b.replace(at, 6, dir_.path());
  EXPECT_EQ(BoxTexts(), boxes);
  EXPECT_EQ(Installed(), c.installed);
  for (const char* s : {"hxorchestrator", "hxpushservice", "hxwebdrm", "hxdocservice"}) {
    const bool asked = std::find(c.started.begin(), c.started.end(), s) != c.started.end();
    EXPECT_EQ(services_.Starts(s), asked ? 1 : 0) << s;
  }
  for (const auto& [row, text] : c.texts) EXPECT_EQ(rows_[row].text, text);
}

const std::map<std::string, ServiceState> kQueueStopped = {
    {"hxorchestrator", ServiceState::kStopped}};

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, PushWebDrmEdgeTest,
    ::testing::Values(
        Case{
            "PushStartCopiesTheTemplateThenStartsQueueAndPush",
            Env::kDist,
            {{"hxorchestrator", ServiceState::kStopped}, {"hxpushservice", ServiceState::kStopped}},
            false,
            OnPushServiceStart,
            {},
            {},
            {"hxorchestrator", "hxpushservice"},
            {{RowKey::PushService, kWaiting}}},
        Case{"PushStartWithoutEitherFileDoesNothingElse",
             Env::kNone,
             kQueueStopped,
             false,
             OnPushServiceStart,
             {kNoEnv},
             {},
             {},
             {{RowKey::PushService, kWaitingFirst}}},
        Case{"PushStartWithoutTheQueue",
             Env::kEnv,
             {},
             false,
             OnPushServiceStart,
             {"Failed to find Message Queue. Install it first"},
             {},
             {},
             {{RowKey::PushService, kNotRunning}}},
        Case{"PushStartWithoutItsService",
             Env::kEnv,
             kQueueStopped,
             false,
             OnPushServiceStart,
             {"Please install the service before starting it"},
             {},
             {"hxorchestrator"},
             {}},
        Case{"InstallLinkOfARegisteredPushService",
             Env::kNone,
             {{"hxpushservice", ServiceState::kStopped}},
             false,
             OnPushServiceInstall,
             {"Service already installed"},
             {},
             {},
             {}},
        Case{"PushInstallRegistersAndRefreshes",
             Env::kEnv,
             {},
             false,
             OnPushServiceInstall,
             {"Service installed OK."},
             {"hxpushservice"},
             {},
             {{RowKey::PushService, kNotRunning}}},
        Case{"WebDrmStartWithoutDocService",
             Env::kNone,
             {},
             true,
             OnWebDrmStart,
             {"Failed to find Document Preview service. Install it first"},
             {},
             {},
             {{RowKey::WebDrm, kNotRunning}}},
        Case{"WebDrmStartStartsDocServiceFirst",
             Env::kNone,
             {{"hxdocservice", ServiceState::kStopped}, {"hxwebdrm", ServiceState::kStopped}},
             false,
             OnWebDrmStart,
             {},
             {},
             {"hxdocservice", "hxwebdrm"},
             {{RowKey::WebDrm, kWaiting}}},
        Case{"WebDrmInstallAndStartInstallsDocServiceSilently",
             Env::kNone,
             {},
             true,
             [] { InstallWebDrmService(InstallMode::InstallAndStart); },
             {"Service installed OK."},
             {"hxwebdrm"},
             {"hxdocservice", "hxwebdrm"},
             {}},
        Case{"WebDrmInstallWithoutBundledJava",
             Env::kNone,
             {},
             false,
             [] { InstallWebDrmService(InstallMode::InstallAndStart); },
             {"Service installed OK.",
              "Bundled Java was not found at %ROOT%\\java\\bin\\java.exe. Please verify "
              "Harbex/XAMPP installation.",
              "Failed to Start Document Preview service. Web DRM service requires Document "
              "Preview service running"},
             {"hxwebdrm"},
             {},
             {{RowKey::WebDrm, kNotRunning}}},
        Case{"StopsOfUnregisteredServicesShowNothing",
             Env::kNone,
             {},
             false,
             [] {
               OnPushServiceStop();
               OnWebDrmStop();
             },
             {},
             {},
             {},
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PushWebDrmTest, TemplateCopyIsLoggedAndNeverReplacesAnEnvFile) {
  Place(Env::kDist, false);
  EXPECT_TRUE(EnsurePushEnvFile());
  std::ofstream(dir_.Path("pushservice/.env.dist")) << "PORT=9\n";
  EXPECT_TRUE(EnsurePushEnvFile());
  std::ifstream in(dir_.Path("pushservice/.env"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "PORT=1\n");
  EXPECT_THAT(log_.Lines(),
              ElementsAre("I: OnPushServiceConfig:: .env file does not exist. Copying .env.dist "
                          "to .env"));
}

TEST_F(PushWebDrmTest, MissingFilesAreLoggedInOrder) {
  OnPushServiceConfig();
  EXPECT_THAT(log_.Lines(),
              ElementsAre(::testing::StartsWith("I: "), "E: .env.dist does not exist.",
                          "E: Error creating env file."));
  EXPECT_EQ(screen_.Boxes().at(0), (testing::ShownBox{"Error", kNoEnv, BoxIcon::Error}));
  EXPECT_THAT(shell_.Edited(), IsEmpty());
}

TEST_F(PushWebDrmTest, AFileSystemErrorCountsAsAMissingFile) {
  // ".env" is a folder holding a file: copying onto it fails.
  Place(Env::kDist, false);
  fs::create_directories(dir_.Path("pushservice/.env"));
  EXPECT_TRUE(EnsurePushEnvFile());  // a folder exists: taken as present
  fs::remove_all(dir_.Path("pushservice/.env"));
  // A template that cannot be read: its folder becomes a file path's parent.
  fs::remove(dir_.Path("pushservice/.env.dist"));
  fs::create_directories(dir_.Path("pushservice/.env.dist/x"));
  EXPECT_FALSE(EnsurePushEnvFile());
  EXPECT_THAT(log_.Lines(), Contains(::testing::HasSubstr("File access error")));
}

TEST_F(PushWebDrmTest, ConfigOpensAnExistingEnvWithoutReadingTheTemplate) {
  Place(Env::kEnv, false);
  OnPushServiceConfig();
  EXPECT_THAT(shell_.Edited(), ElementsAre(dir_.Path("pushservice/.env")));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(PushWebDrmTest, TheExitRuleIsAddedOnlyWhereMissing) {
  Place(Env::kEnv, false);
  // The wrapper makes the key; the panel adds "0"; a value "0" there already stays.
  InstallPushService(InstallMode::InstallOnly);
  EXPECT_EQ(*store_.Open(kExitRule, hx::os::RegistryAccess::kRead)->ReadString("0"), "Exit");
  ASSERT_TRUE(
      store_.Open(kExitRule, hx::os::RegistryAccess::kReadWrite)->WriteString("0", "Restart"));
  InstallPushService(InstallMode::InstallOnly);
  EXPECT_EQ(*store_.Open(kExitRule, hx::os::RegistryAccess::kRead)->ReadString("0"), "Restart");
}

TEST_F(PushWebDrmTest, WebDrmFailureTextsDifferByWhatFailed) {
  Register("hxdocservice");
  Register("hxwebdrm");
  services_.RefuseStart("hxdocservice", hx::Error(hx::kPermissionDenied, "refused"));
  InstallWebDrmService(InstallMode::StartOnly);
  services_.RefuseStart("hxdocservice", hx::Error(hx::kPermissionDenied, "refused"));
  OnWebDrmStart();
  EXPECT_THAT(BoxTexts(),
              ElementsAre(::testing::StartsWith("System exception"),
                          "Failed to Start Document Preview service. Web DRM service required "
                          "Document Preview service running",
                          ::testing::StartsWith("System exception"),
                          "Failed to Start Document Preview service. Web DRM service requires "
                          "Document Preview service running"));
}

TEST_F(PushWebDrmTest, AStatusPassAtABoxOverwritesTheWaitingText) {
  Place(Env::kEnv, false);
  Register("hxorchestrator");
  screen_.on_event = [&] { rows_.RefreshStatus(); };
  OnPushServiceStart();  // the push service is not registered: its box runs a pass
  EXPECT_EQ(rows_[RowKey::PushService], (RowState{kNotFound, false, false}));
}

}  // namespace
}  // namespace Nelvor::Sync
