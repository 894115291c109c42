/*
 * Checks the process and service helpers against fakes of the OS layer, and launchProcess against
 * real programs such as /bin/sh and /bin/cat. A ScopedFacilities puts a test's fake in use until
 * the test ends; the fake is declared before it and so outlives it. The launch tests install no
 * fake and use the machine's launcher. The last test covers the program directory helpers with a
 * fake system.
 */
#include "watchdog/process_helpers.h"

#include <Poco/Exception.h>
#include <Poco/PipeStream.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "connector/testing/log_capture.h"
#include "os/testing/fake_process_table.h"
#include "os/testing/fake_service_registry.h"
#include "os/testing/fake_system_info.h"
#include "watchdog/program_directory.h"

namespace Harbex {
namespace {

using hx::os::ServiceState;
using hx::os::testing::FakeProcessTable;
using hx::os::testing::FakeServiceRegistry;

TEST(ProcessHelpersTest, FindProcessByExactImageName) {
  FakeProcessTable table;
  table.Add(10, "sshd");
  table.Add(20, "httpd.exe");
  table.Add(30, "httpd.exe");
  ScopedFacilities facilities({.processes = &table});
  const struct {
    std::string name;
    bool found;
    unsigned long pid;
  } kCases[] = {
      {"httpd.exe", true, 20},  // the first of two
      {"HTTPD.EXE", false, 0},  // case counts
      {"mongod.exe", false, 0},
  };
  for (const auto& c : kCases) {
    // Preset to a value no case expects, so a 0 afterwards shows that findProcess wrote it.
    unsigned long pid = 99;
    EXPECT_EQ(findProcess(c.name, pid), c.found) << c.name;
    EXPECT_EQ(pid, c.pid) << c.name;
  }
  // A failed snapshot leaves pid at its preset 99. Only the next snapshot fails, so getProcessName
  // below can read the table again.
  table.FailNextSnapshot(hx::Error(hx::kIO, "no /proc"));
  unsigned long pid = 99;
  EXPECT_FALSE(findProcess("httpd.exe", pid));
  EXPECT_EQ(pid, 99u);
  EXPECT_EQ(getProcessName(30), "httpd.exe");
  EXPECT_EQ(getProcessName(31), "<unknown>");

  EXPECT_TRUE(endProcess(20));
  // The fake now turns down a kill of 30: endProcess reports that, while killProcess has no result
  // to report it with.
  table.RefuseKill(30);
  EXPECT_FALSE(endProcess(30));
  killProcess(30);  // dropped quietly
  EXPECT_THAT(table.Kills(), ::testing::Contains(20));
}

TEST(ProcessHelpersTest, ServiceTruthTables) {
  FakeServiceRegistry services;
  ScopedFacilities facilities({.services = &services});
  ASSERT_TRUE(services.Create({.name = "Up"}));
  ASSERT_TRUE(services.Create({.name = "Down"}));
  ASSERT_TRUE(services.Start("Up"));

  EXPECT_TRUE(serviceExists("Up"));
  EXPECT_FALSE(serviceExists("Missing"));
  EXPECT_TRUE(isServiceRunning("Up"));
  EXPECT_FALSE(isServiceRunning("Down"));
  EXPECT_FALSE(isServiceRunning("Missing"));

  // Start: a running service gets no start request; a stopped one is started; a missing one or
  // a refused start gives false.
  EXPECT_TRUE(startService("Up"));
  // The one start is the test's own services.Start above; startService saw the service running and
  // asked for no other.
  EXPECT_EQ(services.Starts("Up"), 1);
  EXPECT_FALSE(startService("Missing"));
  services.RefuseStart("Down", hx::Error(hx::kIO, "boom"));
  EXPECT_FALSE(startService("Down"));
  // The pending states send startService through its polling loop before it sees the service
  // running.
  services.ScriptStart("Down", {ServiceState::kStartPending, ServiceState::kStartPending});
  EXPECT_TRUE(startService("Down"));
  EXPECT_TRUE(isServiceRunning("Down"));

  // Stop: a stopped service is already where it should be.
  EXPECT_TRUE(stopService("Up"));
  EXPECT_EQ(services.Stops("Up"), 1);
  EXPECT_TRUE(stopService("Up"));
  // Still 1: stopService passes a request on only for a running service.
  EXPECT_EQ(services.Stops("Up"), 1);
  EXPECT_FALSE(stopService("Missing"));

  // A start right after a stop waits for the stop to finish.
  services.ScriptStop("Down", {ServiceState::kStopPending, ServiceState::kStopPending});
  EXPECT_TRUE(stopService("Down"));
  // The stop is still pending here, so startService goes through its first loop before it asks for
  // the start.
  EXPECT_TRUE(startService("Down"));

  testing::LogCapture log;
  // The registry now gives errors instead of answers. Up is stopped, for which stopService would
  // give true, so its false below comes from the failed lookup.
  services.SetUnavailable(true);
  EXPECT_FALSE(serviceExists("Up"));
  EXPECT_TRUE(log.contains(" Exception: ", Poco::Message::PRIO_TRACE));
  EXPECT_FALSE(startService("Up"));
  EXPECT_FALSE(stopService("Up"));
  EXPECT_FALSE(installService("New", "New one", "/x"));
}

TEST(ProcessHelpersTest, InstallServiceQuotesTheProgram) {
  FakeServiceRegistry services;
  ScopedFacilities facilities({.services = &services});
  ASSERT_TRUE(installService("Office", "Office converter", "/opt/my office/soffice.bin"));
  // The path holds a blank: unquoted, it would read as the program /opt/my with the argument
  // office/soffice.bin.
  EXPECT_EQ(*services.CommandLine("Office"), "\"/opt/my office/soffice.bin\"");
  EXPECT_TRUE(serviceExists("Office"));
}

TEST(ProcessHelpersTest, LaunchGivesExactlyTheArguments) {
  Poco::Pipe out;
  // With sh -c, the word after the script becomes $0, so "sh" is not printed. printf repeats its
  // format for each remaining argument: "a b" gives a b|, the empty one gives | and "c" gives c|.
  LaunchedProcess p = launchProcess("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "c"},
                                    nullptr, &out, nullptr);
  Poco::PipeInputStream in(out);
  // The read ends only when no write end is left open, which needs launchProcess to have closed
  // this side's. Reading before the wait also keeps a child from blocking on a full pipe.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(text, "a b||c|");
}

TEST(ProcessHelpersTest, InputPipeReachesTheChild) {
  Poco::Pipe in, out;
  LaunchedProcess p = launchProcess("/bin/cat", {}, &in, &out, nullptr);
  const std::string sent = "hello";
  in.writeBytes(sent.data(), static_cast<int>(sent.size()));
  // cat runs until its input ends, so without this close the read below would not finish.
  in.close(Poco::Pipe::CLOSE_WRITE);
  Poco::PipeInputStream read(out);
  std::string text((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(p.wait(), 0);
}

TEST(ProcessHelpersTest, LaunchFailureThrowsAndAChildOutlivesItsHandle) {
  try {
    launchProcess("/nonexistent/httpd.exe", {});
    FAIL() << "no exception";
  } catch (const Poco::SystemException& e) {
    EXPECT_EQ(e.message(), "Cannot launch process: /nonexistent/httpd.exe");
  }
  int pid = 0;
  {
    LaunchedProcess p = launchProcess("/bin/sleep", {"30"});
    pid = p.id();
  }
  // Signal 0 delivers nothing and only asks whether the process can be signalled. The child sleeps
  // for 30 s, so it should still be there just after its handle is dropped.
  EXPECT_EQ(::kill(pid, 0), 0) << "the child ended with its handle";
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace Harbex

namespace Harbex {
namespace {

TEST(ProgramDirectoryTest, SeparatorAndProgramDirectory) {
  EXPECT_EQ(appendSeparator("c:\\xampp\\", '\\'), "c:\\xampp\\\\");
  EXPECT_EQ(appendSeparator("/srv/xampp", '/'), "/srv/xampp/");
  hx::os::testing::FakeSystemInfo system;
  system.program_file = "/opt/hx/watchdog/hxsched";
  // Differs from the program's folder, so the last check holds only if enterProgramDirectory
  // changed it.
  system.working_folder = "/";
  ScopedFacilities facilities({.system = &system});
  EXPECT_EQ(enterProgramDirectory(), "/opt/hx/watchdog");
  EXPECT_EQ(system.working_folder, "/opt/hx/watchdog");
}

}  // namespace
}  // namespace Harbex
