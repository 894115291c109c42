// panel/testing/row_harness.h: the OS-layer fakes and a recorded dialog for handler tests.
//
// RowHarness puts fakes in place for the handlers (services over a fake registry store, a
// process table, a launcher, the shell, the system facility and the scripted screen) with
// RecordedRows as the dialog's rows: their text and button states per row, and RefreshStatus
// running the real status pass over the fakes. Its launcher plays the nssm wrapper: a run of
// "...nssm.exe install <service> <program>" registers the service and makes its
// Parameters\AppExit key, as the wrapper does; every launch is recorded.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os/testing/fake_process_launcher.h"
#include "os/testing/fake_process_table.h"
#include "os/testing/fake_registry_store.h"
#include "os/testing/fake_service_registry.h"
#include "os/testing/fake_shell_opener.h"
#include "os/testing/fake_system_info.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/row_steps.h"
#include "panel/testing/log_capture.h"
#include "panel/testing/scripted_screen.h"

namespace Nelvor::Sync::testing {

// Polls `done` every 50 ms until it holds, at most `limit`; whether it came to hold.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct RowState {
  std::string text = kWaitingFirst;
  bool start = true;
  bool stop = true;
  friend bool operator==(const RowState&, const RowState&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const RowState& s) {
  return os << "\"" << s.text << "\" start=" << s.start << " stop=" << s.stop;
}

class RecordedRows final : public DialogRows {
 public:
  std::map<RowKey, RowState> rows;
  int refreshes = 0;

  void SetStatusText(RowKey row, const std::string& text) override { rows[row].text = text; }
  void EnableStart(RowKey row, bool enable) override { rows[row].start = enable; }
  void EnableStop(RowKey row, bool enable) override { rows[row].stop = enable; }
  void RefreshStatus() override {
    ++refreshes;
    RunStatusPass(*this);
  }
  RowState& operator[](RowKey row) { return rows[row]; }
};

// The fake launcher, with the nssm wrapper's install registering its service.
class NssmLauncher final : public hx::os::ProcessLauncher {
 public:
  NssmLauncher(hx::os::testing::FakeProcessLauncher& inner, hx::os::ServiceRegistry& services,
               hx::os::RegistryStore& store)
      : inner_(inner), services_(services), store_(store) {}
  bool register_on_install = true;

  hx::Result<std::unique_ptr<hx::os::ChildProcess>> Launch(
      const hx::os::LaunchOptions& options) override {
    auto child = inner_.Launch(options);
    if (child && register_on_install && options.program.ends_with("nssm.exe") &&
        options.args.size() == 3 && options.args[0] == "install") {
      (void)services_.Create({.name = options.args[1],
                              .display_name = options.args[1],
                              .command_line = options.program});
      (void)store_.Create(std::string(hx::os::kServicesKey) + "\\" + options.args[1] +
                          "\\Parameters\\AppExit");
    }
    return child;
  }

 private:
  hx::os::testing::FakeProcessLauncher& inner_;
  hx::os::ServiceRegistry& services_;
  hx::os::RegistryStore& store_;
};

// Services over `inner`, with stop requests refused while `refuse_stops` is set and every start
// request recorded in `started`.
class RowServices final : public hx::os::ServiceRegistry {
 public:
  explicit RowServices(hx::os::ServiceRegistry& inner) : inner_(inner) {}
  bool refuse_stops = false;
  std::vector<std::string> started;

  hx::Status Connect() override { return inner_.Connect(); }
  hx::Result<bool> Exists(std::string_view n) override { return inner_.Exists(n); }
  hx::Result<hx::os::ServiceState> State(std::string_view n) override { return inner_.State(n); }
  hx::Status Create(const hx::os::ServiceConfig& c) override { return inner_.Create(c); }
  hx::Status SetStartMode(std::string_view n, hx::os::ServiceStartMode m) override {
    return inner_.SetStartMode(n, m);
  }
  hx::Status SetDescription(std::string_view n, std::string_view d) override {
    return inner_.SetDescription(n, d);
  }
  hx::Status Start(std::string_view n) override {
    started.emplace_back(n);
    return inner_.Start(n);
  }
  hx::Status Stop(std::string_view n) override {
    if (refuse_stops) return hx::Fail(hx::kPermissionDenied, "stop refused");
    return inner_.Stop(n);
  }
  hx::Status Delete(std::string_view n) override { return inner_.Delete(n); }
  hx::Result<std::string> CommandLine(std::string_view n) override { return inner_.CommandLine(n); }

 private:
  hx::os::ServiceRegistry& inner_;
};

class RowHarness : public ::testing::Test {
 protected:
  static constexpr char kRoot[] = "/srv/hx";

  RowHarness()
      : services_(store_),
        row_services_(services_),
        nssm_(launcher_, services_, store_),
        scope_({&row_services_, &processes_, &nssm_, &store_, &shell_, &screen_}),
        handlers_(&rows_, &system_) {
    SetInstallRoot(kRoot);
    system_.working_folder = "/srv/hx";
  }
  ~RowHarness() override { SetInstallRoot(""); }

  void Register(const std::string& name,
                hx::os::ServiceState state = hx::os::ServiceState::kStopped) {
    ASSERT_TRUE(services_.Create({.name = name, .display_name = name, .command_line = "x"}));
    services_.SetState(name, state);
  }
  bool Registered(const std::string& name) {
    auto exists = services_.Exists(name);
    return exists && *exists;
  }
  hx::os::ServiceState State(const std::string& name) { return *services_.State(name); }
  // The arguments of every launch of the nssm wrapper, in order.
  std::vector<std::vector<std::string>> NssmRuns() const {
    std::vector<std::vector<std::string>> runs;
    for (const auto& l : launcher_.Launches())
      if (l.options.program.ends_with("nssm.exe")) runs.push_back(l.options.args);
    return runs;
  }
  // The services that the wrapper was asked to install, in order.
  std::vector<std::string> Installed() const {
    std::vector<std::string> names;
    for (const auto& run : NssmRuns())
      if (run[0] == "install") names.push_back(run[1]);
    return names;
  }
  // Texts of the boxes shown, in order.
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& b : screen_.Boxes()) texts.push_back(b.text);
    return texts;
  }

  hx::os::testing::FakeRegistryStore store_;
  hx::os::testing::FakeServiceRegistry services_;
  RowServices row_services_;
  hx::os::testing::FakeProcessTable processes_;
  hx::os::testing::FakeProcessLauncher launcher_;
  NssmLauncher nssm_;
  hx::os::testing::FakeShellOpener shell_;
  hx::os::testing::FakeSystemInfo system_;
  ScriptedScreen screen_;
  RecordedRows rows_;
  ScopedPanelSystem scope_;
  HandlerScope handlers_;
  LogCapture log_;
};

}  // namespace Nelvor::Sync::testing
