/*
 * Tests the POSIX registry with real processes: this program launches itself again as the service,
 * as a program that starts a service, and as a user without rights to the state folder. The
 * sleeper service writes a report file; its appearance tells a test that the service is up, and
 * its values show what it was started with. Services end in their own time, so tests poll with
 * Eventually or WaitUntilEnded, and the fixture kills what is left. The last test drives the
 * scripted fake registry, without any process.
 */
#include "os/service_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "os/process_launcher.h"
#include "os/testing/fake_service_registry.h"
#include "os/testing/pipe_text.h"
#include "os/testing/process_checks.h"
#include "os/testing/report_file.h"
#include "os/testing/temp_state_folder.h"
#include "os/testing/test_child.h"
#include "os/windows_command_line.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

using hx::testing::ErrorIs;
using hx::testing::IsOkAndHolds;
using namespace std::chrono_literals;

// The error_code overload does not throw: an unreadable link gives an empty string, which then
// fails the comparison in the test.
std::string LinkOf(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The service: reports what it was started with into the file args[0], then waits for a signal.
// With a second argument "ignore-term" it ignores SIGTERM, so only a kill ends it.
HX_TEST_CHILD_CASE(service_sleep) {
  if (args.empty()) return 2;
  // Set before the report is written, so a test that has seen the report knows that SIGTERM is
  // already ignored.
  if (args.size() > 1 && args[1] == "ignore-term") ::signal(SIGTERM, SIG_IGN);
  // "<unset>" keeps a missing variable apart from an empty one.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "<unset>");
  };
  std::ostringstream out;
  out << "pid=" << ::getpid() << "\nsid=" << ::getsid(0) << "\nname=" << env(kServiceNameVariable)
      << "\nstate=" << env("HX_OS_STATE_DIR") << "\nA=" << env("HX_TEST_SERVICE_A")
      << "\nstdin=" << LinkOf("/proc/self/fd/0") << "\nstdout=" << LinkOf("/proc/self/fd/1")
      << "\nstderr=" << LinkOf("/proc/self/fd/2") << "\n";
  { std::ofstream(args[0] + ".tmp") << out.str(); }
  // The inner block has closed the file, and a rename within one folder is atomic, so a test that
  // finds the report finds it whole.
  std::filesystem::rename(args[0] + ".tmp", args[0]);
  // pause returns after a handled signal, hence the loop. SIGTERM with its default action ends the
  // process outright.
  for (;;) ::pause();
}

// Starts the service args[0] and ends; its standard output is a pipe the test reads to its end.
HX_TEST_CHILD_CASE(start_service) {
  if (args.empty()) return 2;
  // The text goes to the pipe and the exit code says the same again, so the test can check both
  // the output and Wait.
  auto started = DefaultServiceRegistry().Start(args[0]);
  std::printf("%s\n", started ? "started" : started.error().message().c_str());
  return started ? 0 : 1;
}

// Run as another user: what opening the service manager gives.
HX_TEST_CHILD_CASE(open_manager) {
  auto connected = DefaultServiceRegistry().Connect();
  auto exists = DefaultServiceRegistry().Exists("HxTest");
  // "other" keeps an unexpected error apart from a refusal, so the test cannot pass on the wrong
  // failure.
  std::printf("connect=%s exists=%s\n",
              connected                                          ? "ok"
              : hx::is(connected.error(), hx::kPermissionDenied) ? "denied"
                                                                 : "other",
              exists                                          ? "ok"
              : hx::is(exists.error(), hx::kPermissionDenied) ? "denied"
                                                              : "other");
  return 0;
}

using hx::os::testing::Eventually;
using hx::os::testing::ReadReport;

class ServiceRegistryTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early. A service leads its own session and group,
  // so -pid reaches its children too, and SIGKILL also ends a sleeper that ignores SIGTERM. For
  // one that has ended already the kill simply fails.
  void TearDown() override {
    // Every service a test started ends with it.
    for (pid_t pid : started_) {
      ::kill(-pid, SIGKILL);
      EXPECT_TRUE(hx::os::testing::WaitUntilEnded(pid)) << pid;
    }
  }

  // The command line of a service that runs service_sleep, reporting into `report`.
  std::string SleeperCommand(const std::string& report, bool ignore_term = false) const {
    // The first argument picks the child case in this same program; the child sees the rest as
    // args, so the report path is args[0] and "ignore-term" args[1].
    std::vector<std::string> args = {"--hx-test-child=service_sleep", report};
    if (ignore_term) args.push_back("ignore-term");
    // The record holds one string, so the arguments are joined by the quoting rules of a Windows
    // command line, which Start takes apart again.
    return WindowsCommandLine(std::filesystem::read_symlink("/proc/self/exe").string(), args);
  }

  // Creates and starts a sleeper service; returns its report.
  std::map<std::string, std::string> StartSleeper(ServiceRegistry& services,
                                                  const std::string& name,
                                                  bool ignore_term = false) {
    // The report is named after the service, so two sleepers in one test need different names.
    const std::string report = state_.Base() + "/" + name + ".report";
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(services
                    .Create({.name = name,
                             .display_name = name + " service",
                             .command_line = SleeperCommand(report, ignore_term)})
                    .has_value());
    auto started = services.Start(name);
    EXPECT_TRUE(started.has_value()) << started.error().message();
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));
    auto values = ReadReport(report);
    // Without a pid nothing is noted for TearDown, and callers check for "pid" before they use the
    // report.
    if (values.count("pid")) started_.push_back(std::stoi(values["pid"]));
    return values;
  }

  // Members are initialised in order of declaration, so the temporary folder is in place before
  // the default registry and store are asked for, and it goes away after them.
  hx::os::testing::TempStateFolder state_;
  ServiceRegistry& services_ = DefaultServiceRegistry();
  RegistryStore& registry_ = DefaultRegistryStore();
  // Pids that TearDown kills; a test that starts a sleeper without StartSleeper has to add its pid
  // itself.
  std::vector<pid_t> started_;
};

TEST_F(ServiceRegistryTest, RecordsLieWhereTheRegistryReadersLookForThem) {
  // The test writes through CurrentControlSet and reads through ControlSet001; both paths have to
  // lead to the same key.
  const std::string key = "SYSTEM\\ControlSet001\\Services\\Apache2.4";
  // The description comes first, before the service exists: the key alone is no service.
  auto early = registry_.Create("SYSTEM\\CurrentControlSet\\Services\\Apache2.4");
  HX_ASSERT_OK(early);
  HX_ASSERT_OK(early->WriteString("Description", "Web server"));
  EXPECT_THAT(services_.Exists("Apache2.4"), IsOkAndHolds(false));
  EXPECT_THAT(services_.State("Apache2.4"), ErrorIs(hx::kNotFound));

  const std::string command = "\"C:\\Srv\\apache\\bin\\httpd.exe\" -k runservice";
  // Create has to fill in the key that is already there and keep its Description, which is read
  // back below.
  HX_ASSERT_OK(services_.Create({.name = "Apache2.4",
                                 .display_name = "Apache2.4",
                                 .command_line = command,
                                 .start_mode = ServiceStartMode::kOnDemand}));
  // Lookups ignore case, and the second Create with another spelling meets the same service.
  EXPECT_THAT(services_.Exists("apache2.4"), IsOkAndHolds(true));
  EXPECT_THAT(services_.CommandLine("APACHE2.4"), IsOkAndHolds(command));
  EXPECT_THAT(services_.State("Apache2.4"), IsOkAndHolds(ServiceState::kStopped));
  EXPECT_THAT(services_.Create({.name = "apache2.4", .command_line = "x"}),
              ErrorIs(hx::kAlreadyExists));

  auto record = registry_.Open(key, RegistryAccess::kRead);
  HX_ASSERT_OK(record);
  // The command is kept as an expandable string, exactly as given; references in it are resolved
  // only at start.
  EXPECT_THAT(record->Read("ImagePath"), IsOkAndHolds(RegistryValue::ExpandString(command)));
  EXPECT_THAT(record->Read("Type"), IsOkAndHolds(RegistryValue::Dword(0x10)));
  EXPECT_THAT(record->Read("Start"), IsOkAndHolds(RegistryValue::Dword(3)));
  // Create was given no account, so this is the value it writes by itself.
  EXPECT_THAT(record->ReadString("ObjectName"), IsOkAndHolds("LocalSystem"));
  EXPECT_THAT(record->ReadString("DisplayName"), IsOkAndHolds("Apache2.4"));
  EXPECT_THAT(record->ReadString("Description"), IsOkAndHolds("Web server"));

  HX_ASSERT_OK(services_.SetStartMode("Apache2.4", ServiceStartMode::kAutomatic));
  HX_ASSERT_OK(services_.SetDescription("Apache2.4", "The web server"));
  // The handle opened before the two changes sees the new values: on demand was 3, automatic is 2.
  EXPECT_THAT(record->Read("Start"), IsOkAndHolds(RegistryValue::Dword(2)));
  EXPECT_THAT(record->ReadString("Description"), IsOkAndHolds("The web server"));

  // What wrappers keep under the service goes with it.
  auto parameters = registry_.Create(key + "\\Parameters");
  HX_ASSERT_OK(parameters);
  HX_ASSERT_OK(parameters->WriteString("AppDirectory", "C:\\Srv"));
  HX_ASSERT_OK(services_.Delete("Apache2.4"));
  EXPECT_THAT(services_.Exists("Apache2.4"), IsOkAndHolds(false));
  // The Parameters subkey must not keep the service's key alive.
  EXPECT_THAT(registry_.KeyExists(key, RegistryView::k64), IsOkAndHolds(false));
  EXPECT_THAT(services_.Delete("Apache2.4"), ErrorIs(hx::kNotFound));
}

TEST_F(ServiceRegistryTest, StartRunsTheCommandDetachedWithTheServiceEnvironment) {
  // The environment is written into the record before the start, as the web server's is.
  auto early = registry_.Create("SYSTEM\\ControlSet001\\Services\\HxSleeper");
  HX_ASSERT_OK(early);
  // The second entry has no '=', so Start has to pass over it and still launch the service with
  // the first.
  HX_ASSERT_OK(early->Write("Environment",
                            RegistryValue::MultiString({"HX_TEST_SERVICE_A=C:\\x y", "junk"})));
  auto report = StartSleeper(services_, "HxSleeper");
  ASSERT_TRUE(report.count("pid"));
  EXPECT_EQ(report["sid"], report["pid"]);  // a session of its own
  EXPECT_EQ(report["name"], "HxSleeper");
  // The service inherits the state folder's variable, so a registry used inside it would look in
  // the same place.
  EXPECT_EQ(report["state"], state_.Path());
  EXPECT_EQ(report["A"], "C:\\x y");
  EXPECT_EQ(report["stdin"], "/dev/null");
  EXPECT_EQ(report["stdout"], "/dev/null");
  EXPECT_EQ(report["stderr"], "/dev/null");

  EXPECT_THAT(services_.State("HxSleeper"), IsOkAndHolds(ServiceState::kRunning));
  EXPECT_THAT(services_.Start("HxSleeper"), ErrorIs(kServiceAlreadyRunning));
  HX_ASSERT_OK(services_.Stop("HxSleeper"));
  // Stop has only asked. Each State call looks at the process anew, and the one that finds it
  // ended forgets the run.
  EXPECT_TRUE(Eventually([&] {
    auto state = services_.State("HxSleeper");
    return state && *state == ServiceState::kStopped;
  }));
  EXPECT_TRUE(hx::os::testing::WaitUntilEnded(std::stoi(report["pid"])));
  // With the run forgotten, a second Stop is an error, unlike one made while the stop is still
  // pending.
  EXPECT_THAT(services_.Stop("HxSleeper"), ErrorIs(kServiceNotActive));
}

TEST_F(ServiceRegistryTest, StartExpandsTheCommandLineAndReportsAMissingProgram) {
  // The recorded command line keeps its reference; the start expands it.
  ::setenv("HX_TEST_SERVICE_BIN", std::filesystem::read_symlink("/proc/self/exe").c_str(), 1);
  const std::string report = state_.Base() + "/expanded.report";
  const std::string command =
      "\"%HX_TEST_SERVICE_BIN%\" --hx-test-child=service_sleep \"" + report + "\"";
  HX_ASSERT_OK(services_.Create({.name = "HxExpanded", .command_line = command}));
  // Start expands the reference with this process's environment, so the variable has to be set
  // only until the call returns.
  HX_ASSERT_OK(services_.Start("HxExpanded"));
  ::unsetenv("HX_TEST_SERVICE_BIN");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));
  // Started without StartSleeper, so the pid is noted for TearDown by hand.
  started_.push_back(std::stoi(ReadReport(report)["pid"]));
  EXPECT_THAT(services_.CommandLine("HxExpanded"), IsOkAndHolds(command));
  EXPECT_THAT(services_.State("HxExpanded"), IsOkAndHolds(ServiceState::kRunning));

  HX_ASSERT_OK(services_.Create(
      {.name = "HxMissing", .command_line = "\"C:\\No Such Folder\\httpd.exe\" -k runservice"}));
  // The launch fails before a run file is written, so the service still reads as stopped, and the
  // added context leaves the error's code as it was.
  EXPECT_THAT(services_.Start("HxMissing"), ErrorIs(hx::kNotFound));
  EXPECT_THAT(services_.State("HxMissing"), IsOkAndHolds(ServiceState::kStopped));
}

TEST_F(ServiceRegistryTest, AProgramThatStartsAServiceSeesItsOwnOutputEnd) {
  const std::string report = state_.Base() + "/piped.report";
  HX_ASSERT_OK(services_.Create({.name = "HxPiped", .command_line = SleeperCommand(report)}));
  // A reader sees the end of a pipe only when the last write end is closed. If the service kept
  // the starter's output open, the read below would hang for as long as the service runs.
  auto starter = DefaultProcessLauncher().Launch(
      hx::os::testing::ChildCaseOptions("start_service", {"HxPiped"}));
  HX_ASSERT_OK(starter);
  // The read ends when the starter ends, though the service it started runs on.
  EXPECT_EQ(hx::os::testing::ReadToEnd((*starter)->TakeStdout()), "started\n");
  HX_EXPECT_OK((*starter)->Wait());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));
  started_.push_back(std::stoi(ReadReport(report)["pid"]));
  EXPECT_THAT(services_.State("HxPiped"), IsOkAndHolds(ServiceState::kRunning));
}

TEST_F(ServiceRegistryTest, StopKillsAServiceThatIgnoresTheRequest) {
  // A short grace keeps the test quick, yet the State, Stop and Start calls that expect a pending
  // stop have to run within these 300 ms.
  auto services = NewServiceRegistry({.store = nullptr, .stop_grace = 300ms});
  auto report = StartSleeper(*services, "HxStubborn", /*ignore_term=*/true);
  ASSERT_TRUE(report.count("pid"));
  const pid_t pid = std::stoi(report["pid"]);
  HX_ASSERT_OK(services->Stop("HxStubborn"));
  EXPECT_THAT(services->State("HxStubborn"), IsOkAndHolds(ServiceState::kStopPending));
  HX_EXPECT_OK(services->Stop("HxStubborn"));  // asked already: nothing more to do
  EXPECT_THAT(services->Start("HxStubborn"), ErrorIs(kServiceAlreadyRunning));
  // The sleeper ignores SIGTERM, so only the kill that Stop left to its helper can end it.
  EXPECT_TRUE(hx::os::testing::WaitUntilEnded(pid));
  EXPECT_TRUE(Eventually([&] {
    auto state = services->State("HxStubborn");
    return state && *state == ServiceState::kStopped;
  }));
}

// The start time of any process, zombies included (field 22 of /proc/<pid>/stat).
std::uint64_t StartTimeOf(pid_t pid) {
  // Unlike the registry's own reader this one does not look at the process state, so a zombie
  // yields its true start time.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  // Twenty reads, fields 3 to 22; the last one stays in field.
  for (int n = 3; n <= 22; ++n) fields >> field;
  return std::stoull(field);
}

// Reads the same source as the registry, so rows that use it match the current boot.
std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

TEST_F(ServiceRegistryTest, ReusedPidsAndZombiesReadAsStopped) {
  // The service is never started; the rows below write its run file by hand, and the command is
  // only there to fill the record.
  HX_ASSERT_OK(services_.Create({.name = "HxRecorded", .command_line = "hx-not-started"}));
  // A process that has ended and that nobody reaps yet.
  const pid_t zombie = ::fork();
  // _exit skips the exit handlers and stream buffers that the child copied from the test program.
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(Eventually([&] { return hx::os::testing::IsZombie(zombie); }));
  // With the true start time on record, only the zombie state can make that row read as stopped.
  const std::uint64_t zombie_start = StartTimeOf(zombie);
  const pid_t self = ::getpid();
  const std::uint64_t self_start = StartTimeOf(self);

  // One hand-written run file and the state it must give; what names the row in a failure.
  struct Row {
    const char* what;
    pid_t pid;
    std::uint64_t start_time;
    std::string boot_id;
    ServiceState want;
  };
  // The first row matches in full, and each of the others breaks one condition: start time, boot
  // id or a process that still runs. For the second, start time + 1 stands for a pid that was
  // handed on.
  const Row rows[] = {
      {"the recorded process, alive", self, self_start, BootId(), ServiceState::kRunning},
      {"the pid of another process", self, self_start + 1, BootId(), ServiceState::kStopped},
      {"a pid of an earlier boot", self, self_start, "earlier-boot", ServiceState::kStopped},
      {"a zombie", zombie, zombie_start, BootId(), ServiceState::kStopped},
  };
  // The state folder's record of a started service: pid, start time, boot id, stopping.
  const std::string run_file = state_.Path() + "/service.hxrecorded";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    { std::ofstream(run_file) << row.pid << " " << row.start_time << " " << row.boot_id << " 0\n"; }
    // State does more than look: it removes the run file of an ended run, which the next check
    // relies on.
    EXPECT_THAT(services_.State("HxRecorded"), IsOkAndHolds(row.want));
    // A run that has ended is forgotten.
    EXPECT_EQ(std::filesystem::exists(run_file), row.want == ServiceState::kRunning);
  }
  std::filesystem::remove(run_file);  // never stop this test program through it
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(ServiceRegistryTest, DeletingARunningServiceWaitsForItsEnd) {
  auto report = StartSleeper(services_, "HxDoomed");
  ASSERT_TRUE(report.count("pid"));
  auto key = registry_.Open("SYSTEM\\CurrentControlSet\\Services\\HxDoomed", RegistryAccess::kRead);
  HX_ASSERT_OK(key);
  // Deleting a live service succeeds but only sets DeleteFlag to 1; the service can still be found
  // and stopped.
  HX_ASSERT_OK(services_.Delete("HxDoomed"));
  EXPECT_THAT(services_.Exists("HxDoomed"), IsOkAndHolds(true));
  EXPECT_THAT(key->Read("DeleteFlag"), IsOkAndHolds(RegistryValue::Dword(1)));
  EXPECT_THAT(services_.Delete("HxDoomed"), ErrorIs(kServiceMarkedForDelete));
  // Until the process has ended the name stays taken, and the error tells a pending deletion from
  // an ordinary kAlreadyExists.
  EXPECT_THAT(services_.Create({.name = "HxDoomed", .command_line = "x"}),
              ErrorIs(kServiceMarkedForDelete));
  HX_ASSERT_OK(services_.Stop("HxDoomed"));
  EXPECT_TRUE(hx::os::testing::WaitUntilEnded(std::stoi(report["pid"])));
  // Nothing removes the record in the background: the Exists call that first finds the process
  // ended does it and then answers false.
  EXPECT_TRUE(Eventually([&] {
    auto exists = services_.Exists("HxDoomed");
    return exists && !*exists;
  }));
  EXPECT_THAT(
      registry_.KeyExists("SYSTEM\\CurrentControlSet\\Services\\HxDoomed", RegistryView::k64),
      IsOkAndHolds(false));
}

TEST_F(ServiceRegistryTest, AProgramThatMayNotWriteTheStateFolderCannotOpenTheManager) {
  HX_ASSERT_OK(services_.Connect());  // makes the folder, owner-only
  // The child runs as another user, for whom the owner-only folder is closed.
  LaunchOptions options =
      hx::os::testing::AsNobody(hx::os::testing::ChildCaseOptions("open_manager"));
  auto child = DefaultProcessLauncher().Launch(options);
  HX_ASSERT_OK(child);
  // Connect and Exists both lock the state folder before anything else, so both are refused there,
  // and the code kPermissionDenied survives the added context.
  EXPECT_EQ(hx::os::testing::ReadToEnd((*child)->TakeStdout()), "connect=denied exists=denied\n");
  HX_EXPECT_OK((*child)->Wait());
}

TEST(FakeServiceRegistryTest, ScriptsPendingStatesRefusalsAndAClosedManager) {
  hx::os::testing::FakeServiceRegistry fake;
  HX_ASSERT_OK(fake.Create({.name = "RabbitMQ", .display_name = "RabbitMQ", .command_line = "x"}));
  // The fake keeps its records in a store of its own, under the same key path as the real
  // registry.
  EXPECT_TRUE(fake.OwnStore().Tree().Exists({"SYSTEM", "ControlSet001", "Services", "RabbitMQ"}));

  // Scripted states are handed out one per State call: two calls give kStartPending, the third
  // kRunning. The refused Start in between uses none up.
  fake.ScriptStart("RabbitMQ", {ServiceState::kStartPending, ServiceState::kStartPending});
  HX_ASSERT_OK(fake.Start("RabbitMQ"));
  EXPECT_THAT(fake.Start("RabbitMQ"), ErrorIs(kServiceAlreadyRunning));
  EXPECT_THAT(fake.State("RabbitMQ"), IsOkAndHolds(ServiceState::kStartPending));
  EXPECT_THAT(fake.State("RabbitMQ"), IsOkAndHolds(ServiceState::kStartPending));
  EXPECT_THAT(fake.State("RabbitMQ"), IsOkAndHolds(ServiceState::kRunning));

  // One scripted step: the first State gives kStopPending, the next kStopped.
  fake.ScriptStop("RabbitMQ", {ServiceState::kStopPending});
  HX_ASSERT_OK(fake.Stop("RabbitMQ"));
  EXPECT_THAT(fake.State("RabbitMQ"), IsOkAndHolds(ServiceState::kStopPending));
  EXPECT_THAT(fake.State("RabbitMQ"), IsOkAndHolds(ServiceState::kStopped));
  EXPECT_THAT(fake.Stop("RabbitMQ"), ErrorIs(kServiceNotActive));

  // The refusal hands back the given error and leaves the service stopped.
  fake.RefuseStart("RabbitMQ", hx::Error(hx::kIO, "cannot start service"));
  EXPECT_THAT(fake.Start("RabbitMQ"), ErrorIs(hx::kIO));
  EXPECT_THAT(fake.State("RabbitMQ"), IsOkAndHolds(ServiceState::kStopped));
  // Of three Start calls so far two count, and of two Stop calls one, which fits when a call
  // refused for the service's current state is left out.
  EXPECT_EQ(fake.Starts("RabbitMQ"), 2);
  EXPECT_EQ(fake.Stops("RabbitMQ"), 1);

  // A closed manager refuses calls whatever the service's state, as the real one does when its
  // folder cannot be locked.
  fake.SetUnavailable(true);
  EXPECT_THAT(fake.Connect(), ErrorIs(hx::kPermissionDenied));
  EXPECT_THAT(fake.Exists("RabbitMQ"), ErrorIs(hx::kPermissionDenied));
  EXPECT_THAT(fake.Start("RabbitMQ"), ErrorIs(hx::kPermissionDenied));
  fake.SetUnavailable(false);

  // Puts the service into the running state directly, without a Start call.
  fake.SetState("RabbitMQ", ServiceState::kRunning);
  HX_ASSERT_OK(fake.Delete("RabbitMQ"));  // marked while it runs
  EXPECT_THAT(fake.Exists("RabbitMQ"), IsOkAndHolds(true));
  // The ScriptStop from above still applies to this second Stop, so one kStopPending comes before
  // the end.
  HX_ASSERT_OK(fake.Stop("RabbitMQ"));
  EXPECT_THAT(fake.State("RabbitMQ"), IsOkAndHolds(ServiceState::kStopPending));  // the script
  // The script has run out, so the service counts as stopped and its deletion mark takes effect.
  EXPECT_THAT(fake.Exists("RabbitMQ"), IsOkAndHolds(false));
}

}  // namespace
}  // namespace hx::os
