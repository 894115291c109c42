// The Async row end to end on this machine's OS layer: a fixture install root with stand-ins of
// RabbitMQ's scripts (through a cmd.exe stand-in), of its service (a sleeper) and of nssm; the
// management page of the real test broker; the built hx-setup-cli, the real PHP CLI and this
// repository's HX-Orchestrator, configured for the test broker in a virtual host of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/program_names.h"
#include "os/service_registry.h"
#include "os/testing/sleeper.h"
#include "os/testing/test_programs.h"
#include "panel/async_orchestrator.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/row_harness.h"
#include "panel/testing/scripted_screen.h"
#include "pkg/testenv/broker.h"
#include "pkg/testenv/testenv.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing log or configuration shows
// up as a failed comparison and not as an exception.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class AsyncRowEndToEndTest : public hx::testenv::BrokerTest {
 protected:
  AsyncRowEndToEndTest() : BrokerTest("it-async-row") {}

  // The install root is set before the handlers are made. The queue is created before the
  // orchestrator can be started, because the worker configured at the end reads from it.
  void Prepare() override {
    SetInstallRoot(root_.Root());
    handlers_ = std::make_unique<HandlerScope>(&rows_, nullptr);
    // The management page of the test broker, without its credentials.
    std::string page = broker_->api_url();
    if (auto at = page.find('@'); at != std::string::npos) page = "http://" + page.substr(at + 1);
    if (!page.ends_with("/")) page += "/";
    SetRabbitMqManagementUrl(page);
    ASSERT_TRUE(broker_->MakeQueue(vhost_, "jobs"));

    // cmd.exe runs a .bat of the working folder as a shell script.
    root_.PlaceScript("bin/cmd.exe", "[ \"$1\" = /c ] || exit 2\nscript=$2\nshift 2\n"
                                     "exec /bin/sh \"./$script\" \"$@\"\n");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (root_.Native("bin") + ":" + old_path_).c_str(), 1);

    root_.Write("erlang\\bin\\erl.exe", "");
    const std::string server = hx::os::testing::PlaceSleeper(root_.Native("rabbitmq\\sbin"), "erlsrv.exe");
    const std::string tool = hx::os::testing::TestProgramPath("hx-os-tool");
    // exec makes the tool's exit status the script's own, so the caller sees a failed
    // registration; verbs other than install and start end with 2. The inner double quotes become
    // part of the registered command line and keep the server's path one argument.
    root_.PlaceScript("rabbitmq\\sbin\\rabbitmq-service.bat",
                      "echo \"service $*\"\ncase \"$1\" in\n"
                      "  install) exec '" + tool + "' services create RabbitMQ '\"" + server + "\"' ;;\n"
                      "  start) exec '" + tool + "' services start RabbitMQ ;;\nesac\nexit 2\n");
    // Appending lets the test see how often the script ran: one call leaves exactly one line.
    root_.PlaceScript("rabbitmq\\sbin\\rabbitmq-plugins.bat",
                      "echo \"plugins $*\" >> '" + root_.Native("rabbitmq\\plugins.log") + "'\n");
    root_.Write("htdocs\\config\\queue-sample.php", "<?php return ['driver' => 'amqp'];\n");
    root_.Write("htdocs\\resources\\tools\\async\\environment.php",
                "<?php\necho \"environment \" . implode(' ', array_slice($argv, 1)) . \"\\n\";\n");
    root_.PlaceNssm();

    root_.Write("tools\\setup-config.yaml",
                "harbex:\n  root: '" + root_.Native("htdocs") + "'\nasync:\n  root: '" +
                    root_.Native("async") + "'\nnssm: '" + root_.Native("nssm.exe") + "'\n");
    fs::create_directories(root_.Native("async"));
    fs::copy_file(HX_SETUP_CLI_PROGRAM, root_.Native("tools\\hx-setup-cli"));
    fs::copy_file(HX_ORCHESTRATOR_PROGRAM,
                  root_.Native("async\\" + hx::os::NativeProgramName("HX-Orchestrator.exe")));
    ::chmod(root_.Native("tools\\hx-setup-cli").c_str(), 0755);
    ::chmod(root_.Native("async\\HX-Orchestrator").c_str(), 0755);
    // Unlike the management page above, this configuration carries the broker's user and password.
    root_.Write("async\\config.yaml",
                "log:\n  level: debug\n  path: " + root_.Native("async\\logs") +
                    "\nphp:\n  bin: /usr/bin/php\nscheduler:\n  path: " + root_.Native("async\\data") +
                    "\nrabbitmq:\n  amqp:\n    addr: " + broker_->amqp() + "\n  api:\n    addr: " +
                    broker_->api_url() + "\n    auth:\n      user: " + broker_->user() +
                    "\n      password: " + broker_->password() + "\nworkers:\n  jobs:\n    type: dedicated\n    tenant: " +
                    tenant_ + "\n    amount: 1\n    source: " + HX_ORCHESTRATOR_TESTDATA +
                    "/recording_worker.php\n    message:\n      queue: jobs\n");
  }
  // The page address and PATH belong to the process and would reach later tests. The handler scope
  // ends here while rows_, which it was given, still exists.
  void TearDown() override {
    SetRabbitMqManagementUrl(kRabbitMqManagementUrl);
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    handlers_.reset();
  }

  std::string RowText() { return rows_[RowKey::AsyncOrchestrator].text; }
  // An empty list means that no box was shown; otherwise the failed match prints the text of the
  // box, which usually names the step that went wrong.
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& b : screen_.Boxes()) texts.push_back(b.text);
    return texts;
  }
  // A query that fails also reads as kStopped, so kStopped alone does not prove that the service
  // exists.
  hx::os::ServiceState State(const std::string& service) {
    return hx::os::DefaultServiceRegistry().State(service).value_or(hx::os::ServiceState::kStopped);
  }

  testing::FixtureRoot root_;
  testing::ScriptedScreen screen_;
  // Declared after screen_, whose address it takes, and therefore destroyed before it.
  ScopedPanelSystem scope_{{nullptr, nullptr, nullptr, nullptr, nullptr, &screen_}};
  testing::RecordedRows rows_;
  std::unique_ptr<HandlerScope> handlers_;
  std::string old_path_;
};

TEST_F(AsyncRowEndToEndTest, InstallStartAndStopThroughTheSetupTool) {
  using hx::os::ServiceState;
  OnAsyncOrchestratorInstall();
  ASSERT_THAT(BoxTexts(), ElementsAre());
  EXPECT_EQ(State(kRabbitMqService), ServiceState::kRunning);
  EXPECT_EQ(ReadAll(root_.Native("rabbitmq\\plugins.log")), "plugins enable rabbitmq_management\n");
  // The expected text is that of queue-sample.php from Prepare.
  EXPECT_EQ(ReadAll(root_.Native("htdocs\\config\\queue.php")),
            "<?php return ['driver' => 'amqp'];\n");
  auto home = hx::os::DefaultRegistryStore().ReadValue(hx::os::kMachineEnvironmentKey,
                                                       hx::os::RegistryView::k64, "ERLANG_HOME");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->text, PanelPath("erlang"));
  // Existence is asserted first, since the State helper cannot tell a missing service from a
  // stopped one.
  ASSERT_TRUE(hx::os::DefaultServiceRegistry().Exists(kAsyncService).value_or(false));
  EXPECT_EQ(State(kAsyncService), ServiceState::kStopped);
  EXPECT_EQ(RowText(), "Not Running");
  EXPECT_THAT(screen_.BusyTexts(), ::testing::Contains("Please wait, running hx-setup-cli setup async..."));

  OnAsyncOrchestratorStart();
  ASSERT_THAT(BoxTexts(), ElementsAre());
  EXPECT_EQ(State(kAsyncService), ServiceState::kRunning);
  EXPECT_EQ(RowText(), "Running SVC");
  // The orchestrator runs in its folder and writes its log there.
  bool logged = false;
  // Waits up to 250 rounds of 20 ms, about 5 seconds. Existence is asked before is_empty, which
  // throws for a missing folder.
  for (int i = 0; i < 250 && !logged; ++i) {
    logged = fs::exists(root_.Native("async\\logs")) && !fs::is_empty(root_.Native("async\\logs"));
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(logged) << ReadAll(root_.Native("async\\output\\stderr.log"));
  // The state is read again after the wait for the log, which catches an orchestrator that
  // started, wrote something and then exited.
  EXPECT_EQ(State(kAsyncService), ServiceState::kRunning)
      << ReadAll(root_.Native("async\\output\\stderr.log"));

  OnAsyncOrchestratorStop();
  EXPECT_THAT(BoxTexts(), ElementsAre());
  EXPECT_EQ(State(kAsyncService), ServiceState::kStopped);
  // Stopping the row is expected to take the RabbitMQ service down along with the orchestrator's.
  EXPECT_EQ(State(kRabbitMqService), ServiceState::kStopped);
  EXPECT_EQ(RowText(), "Not Running");
  // The test broker itself was never touched.
  EXPECT_TRUE(WaitForRabbitMq(1));
}

}  // namespace
}  // namespace Nelvor::Sync
