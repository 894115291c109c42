// The service registry on Windows: services of the service control manager whose program is this
// test program, run as a service (see below). Every test's services carry the test process's id
// in their names, are stopped and deleted when it ends.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "os/registry_store.h"
#include "os/service_registry.h"
#include "os/testing/platform.h"
#include "os/testing/report_file.h"
#include "os/testing/temp_dir.h"
#include "os/win32_util.h"
#include "os/windows_command_line.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

using hx::testing::ErrorIs;
using hx::testing::IsOkAndHolds;
using namespace std::chrono_literals;

// --- This program as a service ------------------------------------------------------------------
// Started by the manager with "--hx-test-service=<report>" (and "ignore-stop"), it runs as the
// service: reports what it was started with into the file <report>, then runs until it is asked
// to stop (or, ignoring that, until it is ended).

struct ServiceRun {
  std::string report;
  bool ignore_stop = false;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  HANDLE stop = nullptr;
};
ServiceRun run;

void SetState(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  ::SetServiceStatus(run.status_handle, &status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    SetState(SERVICE_STOP_PENDING);
    if (!run.ignore_stop) ::SetEvent(run.stop);
  }
  return NO_ERROR;
}

std::string Env(const char* name) {
  wchar_t buf[1024];
  const DWORD n = ::GetEnvironmentVariableW(win32::Wide(name).c_str(), buf, 1024);
  return n == 0 || n >= 1024 ? "<unset>" : win32::Utf8(std::wstring_view(buf, n));
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  const std::wstring name = argc > 0 ? argv[0] : L"";
  run.status_handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), OnControl, nullptr);
  run.stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetState(SERVICE_RUNNING);
  std::ostringstream out;
  out << "pid=" << ::GetCurrentProcessId() << "\nname=" << win32::Utf8(name)
      << "\nA=" << Env("HX_TEST_SERVICE_A") << "\nconsole=" << (::GetConsoleWindow() != nullptr)
      << "\n";
  { std::ofstream(run.report + ".tmp") << out.str(); }
  std::filesystem::rename(run.report + ".tmp", run.report);
  ::WaitForSingleObject(run.stop, INFINITE);
  SetState(SERVICE_STOPPED);
}

const bool kServiceProcess = [] {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  constexpr std::wstring_view kFlag = L"--hx-test-service=";
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg = wargv[i];
    if (arg.starts_with(kFlag)) run.report = win32::Utf8(arg.substr(kFlag.size()));
    if (arg == L"ignore-stop") run.ignore_stop = true;
  }
  ::LocalFree(wargv);
  if (run.report.empty()) return false;
  wchar_t no_name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{no_name, ServiceMain}, {nullptr, nullptr}};
  ::ExitProcess(::StartServiceCtrlDispatcherW(table) ? 0 : 1);
}();

// --- The tests ----------------------------------------------------------------------------------

using hx::os::testing::Eventually;
using hx::os::testing::ReadReport;

// Whether the service's report reads whole into `values`. It is renamed into place whole, but under
// wine the name can be there a moment before another process can open the file (the rename's own
// handle is still open), so a report that exists is not yet one that reads.
bool ReadsWhole(const std::string& report, std::map<std::string, std::string>& values) {
  values = ReadReport(report);
  return values.count("pid") > 0;
}

// Whether the process `pid` ends within `wait`; `end` ends it when it has not.
bool Ended(int pid, std::chrono::milliseconds wait = 10s, bool end = false) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
  if (!ended && end) ::TerminateProcess(h, 1);
  ::CloseHandle(h);
  return ended;
}

class ServiceRegistryWin32Test : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : names_) {
      (void)services_.Stop(name);
      (void)services_.Delete(name);
    }
    for (int pid : started_) (void)Ended(pid, 2s, /*end=*/true);
  }

  // A service name of this test's own, deleted at its end.
  std::string Name(const std::string& base) {
    names_.push_back(base + std::to_string(::GetCurrentProcessId()));
    return names_.back();
  }

  std::string ServiceCommand(const std::string& report, bool ignore_stop = false) const {
    std::vector<std::string> args = {"--hx-test-service=" + report};
    if (ignore_stop) args.push_back("ignore-stop");
    return WindowsCommandLine(testing::SelfPath(), args);
  }

  // Creates and starts a service of this program; returns its report.
  std::map<std::string, std::string> StartService(const std::string& name,
                                                  bool ignore_stop = false) {
    const std::string report = tmp_.Path(name + ".report");
    EXPECT_TRUE(services_
                    .Create({.name = name,
                             .display_name = name + " service",
                             .command_line = ServiceCommand(report, ignore_stop)})
                    .has_value());
    auto started = services_.Start(name);
    EXPECT_TRUE(started.has_value()) << started.error().message();
    std::map<std::string, std::string> values;
    EXPECT_TRUE(Eventually([&] { return ReadsWhole(report, values); }));
    if (values.count("pid")) started_.push_back(std::stoi(values["pid"]));
    return values;
  }

  testing::TempDir tmp_{"hx-services"};
  ServiceRegistry& services_ = DefaultServiceRegistry();
  RegistryStore& registry_ = DefaultRegistryStore();
  std::vector<std::string> names_;
  std::vector<int> started_;
};

TEST_F(ServiceRegistryWin32Test, RecordsLieWhereTheRegistryReadersLookForThem) {
  const std::string name = Name("HxApache");
  const std::string key = std::string(kServicesKey) + "\\" + name;
  const std::string command = "\"C:\\Srv\\apache\\bin\\httpd.exe\" -k runservice";
  HX_ASSERT_OK(services_.Create({.name = name,
                                 .display_name = "Apache2.4",
                                 .command_line = command,
                                 .start_mode = ServiceStartMode::kOnDemand}));
  EXPECT_THAT(services_.Exists(FoldedName(name)), IsOkAndHolds(true));
  EXPECT_THAT(services_.CommandLine(name), IsOkAndHolds(command));
  EXPECT_THAT(services_.State(name), IsOkAndHolds(ServiceState::kStopped));
  EXPECT_THAT(services_.Create({.name = FoldedName(name), .command_line = "x"}),
              ErrorIs(hx::kAlreadyExists));

  auto record = registry_.Open(key, RegistryAccess::kRead);
  HX_ASSERT_OK(record);
  EXPECT_THAT(record->ReadString("ImagePath"), IsOkAndHolds(command));
  if (!testing::UnderWine()) {  // wine writes it as a plain string
    EXPECT_THAT(record->Read("ImagePath"), IsOkAndHolds(RegistryValue::ExpandString(command)));
  }
  EXPECT_THAT(record->Read("Type"), IsOkAndHolds(RegistryValue::Dword(0x10)));
  EXPECT_THAT(record->Read("Start"), IsOkAndHolds(RegistryValue::Dword(3)));
  EXPECT_THAT(record->ReadString("ObjectName"), IsOkAndHolds("LocalSystem"));
  EXPECT_THAT(record->ReadString("DisplayName"), IsOkAndHolds("Apache2.4"));

  HX_ASSERT_OK(services_.SetStartMode(name, ServiceStartMode::kAutomatic));
  HX_ASSERT_OK(services_.SetDescription(name, "The web server"));
  EXPECT_THAT(record->Read("Start"), IsOkAndHolds(RegistryValue::Dword(2)));
  EXPECT_THAT(record->ReadString("Description"), IsOkAndHolds("The web server"));

  // What wrappers keep under the service goes with it.
  auto parameters = registry_.Create(key + "\\Parameters");
  HX_ASSERT_OK(parameters);
  HX_ASSERT_OK(parameters->WriteString("AppDirectory", "C:\\Srv"));
  HX_ASSERT_OK(services_.Delete(name));
  EXPECT_TRUE(Eventually([&] {
    auto exists = services_.Exists(name);
    return exists && !*exists;
  }));
  EXPECT_THAT(services_.Delete(name), ErrorIs(hx::kNotFound));
  EXPECT_THAT(registry_.KeyExists(key, RegistryView::k64), IsOkAndHolds(false));
}

// A key written before the service is created (its description, say) is no service.
TEST_F(ServiceRegistryWin32Test, AKeyAloneIsNoService) {
  const std::string name = Name("HxEarly");
  auto early = registry_.Create(std::string(kServicesKey) + "\\" + name);
  HX_ASSERT_OK(early);
  HX_ASSERT_OK(early->WriteString("Description", "Web server"));
  EXPECT_THAT(services_.Exists(name), IsOkAndHolds(false));
  EXPECT_THAT(services_.State(name), ErrorIs(hx::kNotFound));
  HX_ASSERT_OK(services_.Create({.name = name, .command_line = "x.exe"}));
  HX_SKIP_UNDER_WINE("creating the service replaces the key's values");
  EXPECT_THAT(early->ReadString("Description"), IsOkAndHolds("Web server"));
}

TEST_F(ServiceRegistryWin32Test, StartRunsTheServiceAndStopAsksItToEnd) {
  const std::string name = Name("HxSleeper");
  auto report = StartService(name);
  ASSERT_TRUE(report.count("pid"));
  EXPECT_EQ(report["name"], name);
  EXPECT_EQ(report["console"], "0");  // no window and no console of the caller's

  EXPECT_THAT(services_.State(name), IsOkAndHolds(ServiceState::kRunning));
  EXPECT_THAT(services_.Start(name), ErrorIs(kServiceAlreadyRunning));
  HX_ASSERT_OK(services_.Stop(name));
  EXPECT_TRUE(Eventually([&] {
    auto state = services_.State(name);
    return state && *state == ServiceState::kStopped;
  }));
  EXPECT_TRUE(Ended(std::stoi(report["pid"])));
  EXPECT_THAT(services_.Stop(name), ErrorIs(kServiceNotActive));
}

// The manager gives the service the Environment entries of its record.
TEST_F(ServiceRegistryWin32Test, TheServiceGetsItsEnvironmentEntries) {
  const std::string name = Name("HxEnv");
  const std::string report = tmp_.Path(name + ".report");
  HX_ASSERT_OK(services_.Create({.name = name, .command_line = ServiceCommand(report)}));
  auto record = registry_.Open(std::string(kServicesKey) + "\\" + name, RegistryAccess::kReadWrite);
  HX_ASSERT_OK(record);
  HX_ASSERT_OK(
      record->Write("Environment", RegistryValue::MultiString({"HX_TEST_SERVICE_A=C:\\x y"})));
  HX_ASSERT_OK(services_.Start(name));
  std::map<std::string, std::string> values;
  ASSERT_TRUE(Eventually([&] { return ReadsWhole(report, values); }));
  started_.push_back(std::stoi(values["pid"]));
  HX_SKIP_UNDER_WINE("the service manager does not read the Environment value");
  EXPECT_EQ(values["A"], "C:\\x y");
}

TEST_F(ServiceRegistryWin32Test, AMissingProgramIsNotFound) {
  const std::string name = Name("HxMissing");
  HX_ASSERT_OK(services_.Create(
      {.name = name, .command_line = "\"C:\\No Such Folder\\httpd.exe\" -k runservice"}));
  EXPECT_THAT(services_.Start(name), ErrorIs(hx::kNotFound));
  EXPECT_THAT(services_.State(name), IsOkAndHolds(ServiceState::kStopped));
}

TEST_F(ServiceRegistryWin32Test, AServiceThatIgnoresStopStaysStopPending) {
  const std::string name = Name("HxStubborn");
  auto report = StartService(name, /*ignore_stop=*/true);
  ASSERT_TRUE(report.count("pid"));
  HX_ASSERT_OK(services_.Stop(name));
  EXPECT_THAT(services_.State(name), IsOkAndHolds(ServiceState::kStopPending));
  HX_EXPECT_OK(services_.Stop(name));  // asked already: nothing more to do
  EXPECT_THAT(services_.Start(name), ErrorIs(kServiceAlreadyRunning));
  // The manager ends no service: one that does not stop is ended by hand.
  EXPECT_FALSE(Ended(std::stoi(report["pid"]), 0ms, /*end=*/true));
}

TEST_F(ServiceRegistryWin32Test, DeletingARunningServiceWaitsForItsEnd) {
  const std::string name = Name("HxDoomed");
  auto report = StartService(name);
  ASSERT_TRUE(report.count("pid"));
  HX_ASSERT_OK(services_.Delete(name));
  EXPECT_THAT(services_.Exists(name), IsOkAndHolds(true));
  EXPECT_THAT(services_.Delete(name), ErrorIs(kServiceMarkedForDelete));
  EXPECT_THAT(services_.Create({.name = name, .command_line = "x"}),
              ErrorIs(kServiceMarkedForDelete));
  HX_ASSERT_OK(services_.Stop(name));
  EXPECT_TRUE(Ended(std::stoi(report["pid"])));
  EXPECT_TRUE(Eventually([&] {
    auto exists = services_.Exists(name);
    return exists && !*exists;
  }));
  EXPECT_THAT(registry_.KeyExists(std::string(kServicesKey) + "\\" + name, RegistryView::k64),
              IsOkAndHolds(false));
}

}  // namespace
}  // namespace hx::os
