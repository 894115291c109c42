// The stop of a POCO ServerApplication that runs as the service (as hxntfs and hxsched do), with
// the stop controls taken over: the service reads stopped after every stop, however soon the
// program ends. The program of the service is this test program (see below).
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <Poco/Util/ServerApplication.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "os/service_registry.h"
#include "os/testing/platform.h"
#include "os/testing/report_file.h"
#include "os/testing/temp_dir.h"
#include "os/win32_util.h"
#include "os/windows_command_line.h"
#include "pkg/errors/testing.h"
#include "pkg/service/service_program.h"

namespace hx::service {
namespace {

// --- This program as the service ----------------------------------------------------------------
// Started by the manager with "--hx-poco-service=<report>", it runs a server application that
// writes its process id into <report> and ends as soon as its termination is requested, the way a
// program with nothing left to stop does.

std::string g_report;

class StandIn : public Poco::Util::ServerApplication {
 protected:
  void initialize(Application& self) override {
    ServerApplication::initialize(self);
    if (config().getBool("application.runAsService", false)) TakeOverStopControls();
  }
  void uninitialize() override {
    if (config().getBool("application.runAsService", false)) StopControlsEnded();
    ServerApplication::uninitialize();
  }
  int main(const std::vector<std::string>&) override {
    { std::ofstream(g_report + ".tmp") << "pid=" << ::GetCurrentProcessId() << "\n"; }
    std::filesystem::rename(g_report + ".tmp", g_report);
    waitForTerminationRequest();
    return EXIT_OK;
  }
};

const bool kServiceProcess = [] {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  constexpr std::wstring_view kFlag = L"--hx-poco-service=";
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg = wargv[i];
    if (arg.starts_with(kFlag)) g_report = os::win32::Utf8(arg.substr(kFlag.size()));
  }
  if (g_report.empty()) {
    ::LocalFree(wargv);
    return false;
  }
  StandIn app;
  wchar_t* only[] = {wargv[0], nullptr};
  ::ExitProcess(static_cast<UINT>(app.run(1, only)));
}();

// --- The test -----------------------------------------------------------------------------------

using namespace std::chrono_literals;

// Polls `done` for at most `limit`: a stop that has not ended within it stays stopping.
bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool Ended(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const bool ended = ::WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(h, 1);
  ::CloseHandle(h);
  return ended;
}

// POCO's own handler requests the termination first and reports "stop pending" after; a program
// that ended at once had now and then reported "stopped" before that, and the late "stop
// pending" left the service stopping for good. Many stops in a row give the race its chances.
TEST(ServiceStopTest, EveryStopEndsStoppedHoweverSoonTheProgramEnds) {
  os::ServiceRegistry& services = os::DefaultServiceRegistry();
  os::testing::TempDir tmp("hx-service-stop");
  const std::string name = "HxPocoStop" + std::to_string(::GetCurrentProcessId());
  const std::string report = tmp.Path("report");
  // One that an earlier run of a process of this id left behind goes first.
  if (auto left = services.Exists(name); left && *left) {
    (void)services.Stop(name);
    (void)services.Delete(name);
    ASSERT_TRUE(Within(20s, [&] {
      auto exists = services.Exists(name);
      return exists && !*exists;
    }));
  }
  HX_ASSERT_OK(services.Create(
      {.name = name,
       .display_name = name,
       .command_line =
           os::WindowsCommandLine(os::testing::SelfPath(), {"--hx-poco-service=" + report})}));
  struct Removed {
    os::ServiceRegistry& services;
    const std::string& name;
    ~Removed() {
      (void)services.Stop(name);
      (void)services.Delete(name);
    }
  } removed{services, name};
  auto state = [&] {
    auto s = services.State(name);
    return s ? *s : os::ServiceState::kStopped;
  };
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(report);
    HX_ASSERT_OK(services.Start(name));
    ASSERT_TRUE(Within(20s, [&] { return std::filesystem::exists(report); }));
    ASSERT_TRUE(Within(20s, [&] { return state() == os::ServiceState::kRunning; }));
    const int pid = std::stoi(os::testing::ReadReport(report)["pid"]);
    HX_ASSERT_OK(services.Stop(name));
    const bool stopped = Within(15s, [&] { return state() == os::ServiceState::kStopped; });
    EXPECT_TRUE(Ended(pid));
    ASSERT_TRUE(stopped) << "the service still reads " << os::ServiceStateName(state());
  }
}

}  // namespace
}  // namespace hx::service
