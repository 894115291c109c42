#include "panel/async_orchestrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/testing/temp_dir.h"
#include "panel/testing/row_harness.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

using hx::os::ServiceState;
using hx::os::testing::FakeRun;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RowState;
using testing::ShownBox;
namespace fs = std::filesystem;

// A loopback HTTP server of the test's own that answers every request with one status.
class TinyHttp {
 public:
  TinyHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[1024];
        (void)::read(c, buf, sizeof buf);
        const char reply[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::write(c, reply, sizeof reply - 1);
        ::close(c);
      }
    });
  }
  ~TinyHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port where nothing listens.
std::string ClosedUrl() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

// Launches answered by a callback that may change the fakes, played by the harness's launcher.
class CallbackLauncher final : public hx::os::ProcessLauncher {
 public:
  CallbackLauncher(hx::os::testing::FakeProcessLauncher& inner) : inner_(inner) {}
  std::function<FakeRun(const hx::os::LaunchOptions&)> answer;
  std::vector<std::string> calls;  // program, arguments and working folder

  hx::Result<std::unique_ptr<hx::os::ChildProcess>> Launch(
      const hx::os::LaunchOptions& o) override {
    std::string call = o.program;
    for (const auto& a : o.args) call += " " + a;
    calls.push_back(call + " @" + o.working_folder);
    inner_.Script(o.program, answer ? answer(o) : FakeRun{});
    return inner_.Launch(o);
  }

 private:
  hx::os::testing::FakeProcessLauncher& inner_;
};

class AsyncRowTest : public testing::RowHarness {
 protected:
  AsyncRowTest()
      : callback_(launcher_), own_scope_({nullptr, nullptr, &callback_, nullptr, nullptr, nullptr}) {
    root_ = dir_.path() + "/install root";
    SetInstallRoot(root_);
    SetRabbitMqManagementUrl(http_.Url());
    SetRabbitMqWaitClock([this] { return static_cast<std::uint64_t>(screen_.PausedInAll().count()); });
    callback_.answer = [this](const hx::os::LaunchOptions& o) { return Answer(o); };
  }
  ~AsyncRowTest() override {
    SetRabbitMqManagementUrl(kRabbitMqManagementUrl);
    SetRabbitMqWaitClock(nullptr);
  }

  void File(const std::string& relative, const std::string& content = "") {
    const std::string path = root_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
  }
  // Everything an install needs.
  void Prepared() {
    File("erlang/bin/erl.exe");
    File("rabbitmq/sbin/rabbitmq-service.bat");
    File("rabbitmq/sbin/rabbitmq-plugins.bat");
    File("htdocs/config/queue-sample.php", "<?php // sample\n");
    File("tools/hx-setup-cli");
  }
  FakeRun Answer(const hx::os::LaunchOptions& o) {
    if (o.program == "cmd.exe" && o.args.size() >= 3 && o.args[1] == "rabbitmq-service.bat") {
      if (o.args[2] == "install" && service_script_registers_) Register(kRabbitMqService);
      if (o.args[2] == "start") services_.SetState(kRabbitMqService, ServiceState::kRunning);
    }
    if (o.program.ends_with("hx-setup-cli")) return tool_run_;
    if (o.program == "cmd.exe") return script_run_;
    return {};
  }
  std::string Cli() const { return root_ + "/tools/hx-setup-cli"; }

  hx::os::testing::TempDir dir_;
  std::string root_;
  TinyHttp http_;
  CallbackLauncher callback_;
  ScopedPanelSystem own_scope_;
  bool service_script_registers_ = true;
  FakeRun script_run_;
  FakeRun tool_run_;
};

TEST_F(AsyncRowTest, InstallOnAFreshMachine) {
  Prepared();
  for (auto view : {hx::os::RegistryView::k64, hx::os::RegistryView::k32})
    ASSERT_TRUE(store_.Create("SOFTWARE\\Ericsson\\Erlang\\ErlSrv\\1.1\\RabbitMQ", view));
  OnAsyncOrchestratorInstall();
  EXPECT_THAT(BoxTexts(), ElementsAre());
  const std::string sbin = hx::winpath::ToNative(root_ + "\\rabbitmq\\sbin");
  EXPECT_THAT(callback_.calls,
              ElementsAre("cmd.exe /c rabbitmq-service.bat install @" + sbin,
                          "cmd.exe /c rabbitmq-plugins.bat enable rabbitmq_management @" + sbin,
                          "cmd.exe /c rabbitmq-service.bat start @" + sbin,
                          Cli() + " setup async @" + root_ + "/tools"));
  for (auto view : {hx::os::RegistryView::k64, hx::os::RegistryView::k32})
    EXPECT_FALSE(*store_.KeyExists("SOFTWARE\\Ericsson\\Erlang\\ErlSrv\\1.1\\RabbitMQ", view));
  auto home = store_.ReadValue(hx::os::kMachineEnvironmentKey, hx::os::RegistryView::k64,
                               "ERLANG_HOME");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->text, root_ + "\\erlang");
  std::ifstream queue(root_ + "/htdocs/config/queue.php");
  std::string text((std::istreambuf_iterator<char>(queue)), {});
  EXPECT_EQ(text, "<?php // sample\n");
  EXPECT_THAT(screen_.BusyTexts(),
              ElementsAre("Please wait, running rabbitmq-service.bat install...",
                          "Please wait, running rabbitmq-plugins.bat enable rabbitmq_management...",
                          "Please wait, running rabbitmq-service.bat start...",
                          "Please wait, waiting for RabbitMQ to finish starting up...",
                          "Please wait, running hx-setup-cli setup async..."));
  EXPECT_EQ(screen_.OpenBusyWindows(), 0);
  EXPECT_EQ(rows_.refreshes, 1);
  EXPECT_GE(screen_.Yields(), 1);
  EXPECT_THAT(log_.Lines(), ::testing::Contains(HasSubstr("RabbitMQ answered on " + http_.Url())));
  EXPECT_THAT(log_.Lines(), ::testing::Contains(HasSubstr(
                                "installAsync:: queue.php does not exist. Copying "
                                "queue-sample.php to queue.php")));
}

TEST_F(AsyncRowTest, InstallWithARunningRabbitMqOnlyEnablesThePluginAndWaits) {
  Prepared();
  File("htdocs/config/queue.php", "mine");
  Register(kRabbitMqService, ServiceState::kRunning);
  // A key that cannot go would fail the clean-up, which must not run.
  ASSERT_TRUE(store_.Create("SOFTWARE\\Ericsson\\Erlang\\ErlSrv\\1.1\\RabbitMQ\\x"));
  OnAsyncOrchestratorInstall();
  EXPECT_THAT(BoxTexts(), ElementsAre());
  ASSERT_EQ(callback_.calls.size(), 2u);
  EXPECT_THAT(callback_.calls[0], HasSubstr("rabbitmq-plugins.bat enable rabbitmq_management"));
  std::ifstream queue(root_ + "/htdocs/config/queue.php");
  std::string text((std::istreambuf_iterator<char>(queue)), {});
  EXPECT_EQ(text, "mine");
}

TEST_F(AsyncRowTest, InstallStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string box;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"no erl.exe", [this] { fs::remove(root_ + "/erlang/bin/erl.exe"); },
       "Could not find " + root_ + "\\erlang\\bin\\erl.exe", 0},
      {"no script",
       [this] { fs::remove(root_ + "/rabbitmq/sbin/rabbitmq-service.bat"); },
       "Could not find " + root_ + "\\rabbitmq\\sbin\\rabbitmq-service.bat", 0},
      {"erlsrv key kept",
       [this] {
         ASSERT_TRUE(store_.Create("SOFTWARE\\Ericsson\\Erlang\\ErlSrv\\1.1\\RabbitMQ\\sub",
                                     hx::os::RegistryView::k32));
       },
       "Failed to clear the stale erlsrv registry entry for RabbitMQ, ensure the control panel "
       "is running as an Administrator",
       0},
      {"service not made", [this] { service_script_registers_ = false; },
       "The RabbitMQ service was not created, see hxpanel.log for what rabbitmq-service.bat "
       "reported",
       1},
      {"script fails",
       [this] {
         script_run_ = {.stdout_text = "no erlang", .stderr_text = "", .exit_code = 1};
       },
       "Failed to run rabbitmq-service.bat install\r\n\r\n", 1},
      {"no template", [this] { fs::remove(root_ + "/htdocs/config/queue-sample.php"); },
       "Could not find " + root_ + "\\htdocs\\config\\queue-sample.php", 3},
      {"tool fails",
       [this] {
         tool_run_ = {.stdout_text = "Error: boom\n", .stderr_text = "", .exit_code = 1};
       },
       "Failed to setup Async\r\n\r\n", 4},
      {"no tool", [this] { fs::remove(root_ + "/tools/hx-setup-cli"); },
       "Could not find " + root_ + "\\tools\\hx-setup-cli.exe", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    (void)store_.DeleteTree("SOFTWARE\\Ericsson", hx::os::RegistryView::k64);
    (void)store_.DeleteTree("SOFTWARE\\Ericsson", hx::os::RegistryView::k32);
    if (Registered(kRabbitMqService)) {
      services_.SetState(kRabbitMqService, ServiceState::kStopped);
      ASSERT_TRUE(services_.Delete(kRabbitMqService));
    }
    Prepared();
    service_script_registers_ = true;
    script_run_ = {};
    tool_run_ = {};
    callback_.calls.clear();
    const auto boxes = screen_.Boxes().size();
    const int refreshes = rows_.refreshes;
    c.arrange();
    OnAsyncOrchestratorInstall();
    ASSERT_EQ(screen_.Boxes().size(), boxes + 1);
    // (The fake launcher's runs write nothing into a caller's pipe: the output part is empty.)
    EXPECT_EQ(screen_.Boxes().back(), (ShownBox{"Failed", c.box, BoxIcon::Error, false}));
    EXPECT_EQ(callback_.calls.size(), c.calls);
    EXPECT_EQ(rows_.refreshes, refreshes + 1);
    EXPECT_EQ(screen_.OpenBusyWindows(), 0);
  }
}

TEST_F(AsyncRowTest, InstallStartStopAndConfigOfTheRow) {
  Prepared();
  OnAsyncOrchestratorStop();  // not registered: nothing shown
  EXPECT_THAT(BoxTexts(), ElementsAre());
  OnAsyncOrchestratorStart();
  EXPECT_THAT(BoxTexts(), ElementsAre("Please install the service before starting it"));
  EXPECT_EQ(rows_.refreshes, 2);
  EXPECT_TRUE(callback_.calls.empty());

  Register(kAsyncService);
  OnAsyncOrchestratorInstall();
  EXPECT_EQ(screen_.Boxes().back(),
            (ShownBox{"Failed", "Service already installed", BoxIcon::Information, false}));
  OnAsyncOrchestratorStart();
  OnAsyncOrchestratorStop();
  EXPECT_THAT(callback_.calls, ElementsAre(Cli() + " start async @" + root_ + "/tools",
                                           Cli() + " stop async @" + root_ + "/tools"));
  tool_run_ = {.stdout_text = "out\n", .stderr_text = "Error: no rabbit\n", .exit_code = 1};
  OnAsyncOrchestratorStart();
  EXPECT_EQ(screen_.Boxes().back().text, "Failed to start Async\r\n\r\n");
  EXPECT_EQ(rows_.refreshes, 5);
  EXPECT_EQ(rows_[RowKey::AsyncOrchestrator], (RowState{"Not Running", true, false}));

  OnAsyncOrchestratorConfig();
  EXPECT_THAT(shell_.Edited(), ElementsAre(root_ + "/async/config.yaml"));
}

TEST_F(AsyncRowTest, WaitEndsOnAnswerTwoStopsInARowOrTheDeadline) {
  EXPECT_TRUE(WaitForRabbitMq(120));  // any answer, here a 401
  EXPECT_TRUE(screen_.Pauses().empty());

  SetRabbitMqManagementUrl(ClosedUrl());
  Register(kRabbitMqService, ServiceState::kStopped);
  EXPECT_FALSE(WaitForRabbitMq(120));
  EXPECT_THAT(screen_.Pauses(), ElementsAre(std::chrono::milliseconds(1000)));
  EXPECT_THAT(log_.Lines(), ::testing::Contains(HasSubstr(
                                "RabbitMQ stopped while waiting for it to finish starting up")));

  // Stopped, then starting: the count starts again; the deadline ends it after 120 s.
  services_.ScriptStart(kRabbitMqService, {});
  int polls = 0;
  SetRabbitMqWaitClock([&] { return static_cast<std::uint64_t>(screen_.PausedInAll().count()); });
  screen_.on_event = [&] {
    if (++polls == 1) services_.SetState(kRabbitMqService, ServiceState::kStartPending);
  };
  const auto before = screen_.Pauses().size();
  EXPECT_FALSE(WaitForRabbitMq(120));
  EXPECT_EQ(screen_.Pauses().size() - before, 120u);
  EXPECT_THAT(log_.Lines(), ::testing::Contains(HasSubstr(" within 120 seconds")));
}

}  // namespace
}  // namespace Nelvor::Sync
