#include "panel/handler_steps.h"

#include <Poco/Exception.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/testing/fake_process_launcher.h"
#include "os/testing/fake_registry_store.h"
#include "os/testing/fake_service_registry.h"
#include "os/testing/fake_shell_opener.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/status_poll.h"
#include "panel/testing/log_capture.h"
#include "panel/testing/scripted_screen.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

using testing::ShownBox;
using ::testing::ElementsAre;

class HandlerStepsTest : public ::testing::Test {
 protected:
  HandlerStepsTest()
      : services_(store_),
        scope_({&services_, nullptr, &launcher_, &store_, &shell_, &screen_}) {}

  void Create(const std::string& name) {
    ASSERT_TRUE(services_.Create({.name = name, .display_name = name, .command_line = "x"}));
  }

  hx::os::testing::FakeRegistryStore store_;
  hx::os::testing::FakeServiceRegistry services_;
  hx::os::testing::FakeProcessLauncher launcher_;
  hx::os::testing::FakeShellOpener shell_;
  testing::ScriptedScreen screen_;
  ScopedPanelSystem scope_;
  testing::LogCapture log_;
};

const ShownBox kInstalled{"Success", "Service installed OK", BoxIcon::Information};
const ShownBox kNotInstalled{"Failed", "Failed to install Service", BoxIcon::Information};

TEST_F(HandlerStepsTest, InstallSequenceRegistersUnderTheBusyWindow) {
  int busy_during_registration = -1;
  RunInstallSequence("hxsched", [] { return true; },
                     [&] {
                       busy_during_registration = screen_.OpenBusyWindows();
                       Create("hxsched");
                     });
  EXPECT_EQ(busy_during_registration, 1);
  EXPECT_THAT(screen_.BusyTexts(), ElementsAre("Please wait, installing Service..."));
  EXPECT_THAT(screen_.Boxes(), ElementsAre(kInstalled));
}

TEST_F(HandlerStepsTest, InstallSequenceOnARegisteredServiceStopsAtOnce) {
  Create("hxsched");
  bool prepared = false;
  RunInstallSequence("hxsched", [&] { return prepared = true; }, [] {});
  EXPECT_FALSE(prepared);
  EXPECT_THAT(screen_.Boxes(),
              ElementsAre(ShownBox{"Failed", "Service already installed", BoxIcon::Information}));
}

TEST_F(HandlerStepsTest, InstallSequenceErrorsGiveTwoBoxes) {
  RunInstallSequence("a", nullptr, [] { throw Poco::SystemException("cannot create service"); });
  RunInstallSequence("b", nullptr, [] { throw std::runtime_error("odd"); });
  EXPECT_THAT(screen_.Boxes(),
              ElementsAre(ShownBox{"Failed", "Failed to Install as service System exception",
                                   BoxIcon::Information},
                          kNotInstalled,
                          ShownBox{"Failed", "Failed to Install as service", BoxIcon::Information},
                          kNotInstalled));
  EXPECT_EQ(screen_.OpenBusyWindows(), 0);
}

TEST_F(HandlerStepsTest, TheFinalCheckFollowsTheServiceManager) {
  // A registration program that reports success without creating the service.
  RunInstallSequence("c", nullptr, [] {});
  // A preparation that ends the handler: nothing more is shown.
  RunInstallSequence("d", [] { return false; }, [] { FAIL() << "registered"; });
  EXPECT_THAT(screen_.Boxes(), ElementsAre(kNotInstalled));
}

TEST_F(HandlerStepsTest, AStatusPassAtABoxOverwritesTheWaitingText) {
  class Rows final : public StatusRows {
   public:
    std::string etcd = kWaiting;
    void SetStatusText(RowKey row, const std::string& text) override {
      if (row == RowKey::Etcd) etcd = text;
    }
    void EnableStart(RowKey, bool) override {}
    void EnableStop(RowKey, bool) override {}
  } rows;
  screen_.on_event = [&] { RunStatusPass(rows); };
  RunInstallSequence("hxetcd", nullptr, [&] { Create("hxetcd"); });
  EXPECT_EQ(rows.etcd, kNotRunning);
}

TEST_F(HandlerStepsTest, NodeServiceRegistrationUsesTheWrapperWithTheDefaultRuntime) {
  SetInstallRoot("/srv/hx");
  Create("hxwebdrm");
  EXPECT_TRUE(RegisterNodeService("hxwebdrm", "webdrm", "index.js"));
  const auto launches = launcher_.Launches();
  ASSERT_EQ(launches.size(), 4u);
  EXPECT_THAT(launches[0].options.args, ElementsAre("install", "hxwebdrm", "/srv/hx\\nodejs\\node.exe"));
  EXPECT_THAT(launches[2].options.args,
              ElementsAre("set", "hxwebdrm", "AppDirectory", "/srv/hx\\webdrm"));
  EXPECT_THAT(launches[3].options.args, ElementsAre("set", "hxwebdrm", "AppParameters", "index.js"));
  EXPECT_EQ(services_.Starts("hxwebdrm"), 0);
}

TEST_F(HandlerStepsTest, ConfigLinkOpensEvenAMissingFile) {
  OpenConfigLink("/srv/hx\\missing.ini");
  EXPECT_THAT(shell_.Edited(), ElementsAre(hx::winpath::ToNative("/srv/hx\\missing.ini")));
}

TEST_F(HandlerStepsTest, GuardLogsWhatEscapes) {
  RunGuarded("OnEtcdStart", [] { throw Poco::NotFoundException("no etcd.exe"); });
  RunGuarded("OnEtcdStop", [] { throw 42; });
  RunGuarded("OnEtcdConfig", [] {});
  EXPECT_THAT(log_.Lines(), ElementsAre("E: OnEtcdStart Exception: Not found: no etcd.exe",
                                        "E: OnEtcdStop Exception: unknown"));
}

}  // namespace
}  // namespace Nelvor::Sync
