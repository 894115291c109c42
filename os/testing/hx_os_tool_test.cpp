/*
 * Runs the built hx-os-tool as a child process and checks its exit code, output and error text for
 * the registry, services and processes commands. Tool launches it, drains its pipes and waits. The
 * OsToolTest fixture holds a temporary state folder that the child shares, so what the tool writes
 * can be read back in this process through DefaultRegistryStore and DefaultServiceRegistry. The
 * checks expect 0 for success, 1 for an operation that failed and 2 for a command line the tool
 * does not accept. The services test is one sequence: its steps need the state that earlier ones
 * left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/process_launcher.h"
#include "os/registry_store.h"
#include "os/service_registry.h"
#include "os/testing/pipe_text.h"
#include "os/testing/process_checks.h"
#include "os/testing/temp_state_folder.h"
#include "os/testing/test_programs.h"
#include "pkg/errors/testing.h"

namespace hx::os::testing {
namespace {

using hx::testing::IsOkAndHolds;

// `code` stays -1 when the launch fails or the child leaves no exit code, so it cannot pass for
// the 0, 1 or 2 that the tests expect.
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs hx-os-tool with `args`; it inherits this process's state folder.
ToolRun Tool(std::vector<std::string> args) {
  ToolRun run;
  auto child = DefaultProcessLauncher().Launch(
      {.program = TestProgramPath("hx-os-tool"), .args = std::move(args)});
  if (!child) {
    run.err = child.error().message();
    return run;
  }
  // The pipes are read before Wait, because a child blocked on a full pipe would not exit.
  run.err = ReadToEnd((*child)->TakeStderr());
  run.out = ReadToEnd((*child)->TakeStdout());
  (void)(*child)->Wait();
  run.code = (*child)->ExitCode().value_or(-1);
  return run;
}

class OsToolTest : public ::testing::Test {
 protected:
  // Runs before state_ is destroyed, so the service's record can still be read here.
  void TearDown() override {
    // A service left running by a failed check ends with the test.
    auto& services = DefaultServiceRegistry();
    if (auto state = services.State("HxToolSleeper"); state && *state == ServiceState::kRunning) {
      (void)services.Stop("HxToolSleeper");
      // Stop may return before the service has ended, so the state is polled. A failed State call
      // ends the loop too.
      while ((state = services.State("HxToolSleeper")) && *state != ServiceState::kStopped) {
      }
    }
  }
  TempStateFolder state_;
};

TEST_F(OsToolTest, RegistrySetAndReadShareTheStateFolder) {
  struct Row {
    std::vector<std::string> set;
    std::vector<std::string> read;
    std::string out;
  };
  // Some rows write by one path and read by another. The value set with --view 32 is read below
  // WOW6432Node, and the one written to ControlSet001 is read through CurrentControlSet. Numbers
  // print in decimal, so 0x10 comes back as 16. In the last row "--" lets a value that itself
  // begins with dashes through.
  const Row rows[] = {
      {{"SOFTWARE\\Hx", "url", "http://127.0.0.1"}, {"SOFTWARE\\Hx", "url"}, "http://127.0.0.1\n"},
      {{"--view", "32", "SOFTWARE\\Hx", "proxy", "p:8080"},
       {"SOFTWARE\\WOW6432Node\\Hx", "proxy"},
       "p:8080\n"},
      {{"--type", "REG_EXPAND_SZ", "SOFTWARE\\Hx", "docs", "%HOME%\\docs"},
       {"SOFTWARE\\Hx", "docs"},
       "%HOME%\\docs\n"},
      {{"--type", "REG_MULTI_SZ", "SYSTEM\\ControlSet001\\Services\\Apache2.4", "Environment",
        "A=1", "B=2"},
       {"SYSTEM\\CurrentControlSet\\Services\\Apache2.4", "Environment"},
       "A=1\nB=2\n"},
      {{"--type", "REG_DWORD", "SOFTWARE\\Hx", "n", "0x10"}, {"SOFTWARE\\Hx", "n"}, "16\n"},
      {{"SOFTWARE\\Hx", "", "--", "--default--"}, {"SOFTWARE\\Hx", ""}, "--default--\n"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> set = {"registry", "set"};
    set.insert(set.end(), row.set.begin(), row.set.end());
    auto wrote = Tool(set);
    // A failed write ends the test here, since the read that follows would tell nothing.
    ASSERT_EQ(wrote.code, 0) << wrote.err;
    std::vector<std::string> read = {"registry", "read"};
    read.insert(read.end(), row.read.begin(), row.read.end());
    auto seen = Tool(read);
    EXPECT_EQ(seen.code, 0) << seen.err;
    EXPECT_EQ(seen.out, row.out);
  }
  // What the tool wrote, this process reads.
  EXPECT_THAT(DefaultRegistryStore().ReadValue("SOFTWARE\\Hx", RegistryView::k64, "url"),
              IsOkAndHolds(RegistryValue::String("http://127.0.0.1")));

  // A well-formed read of a value that is not there gives 1, unlike the malformed command lines
  // below, which give 2.
  auto missing = Tool({"registry", "read", "SOFTWARE\\Hx", "nothing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("not found"), std::string::npos) << missing.err;
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {},
           {"registry"},
           {"registry", "read", "SOFTWARE\\Hx"},
           {"registry", "set", "--type", "REG_DWORD", "SOFTWARE\\Hx", "n", "ten"},
           {"registry", "set", "--view", "16", "SOFTWARE\\Hx", "n", "x"},
           {"services", "start"},
           {"services", "create", "--start", "sometimes", "x", "y"},
           {"other"}}) {
    EXPECT_EQ(Tool(bad).code, 2);
  }
}

TEST_F(OsToolTest, ServicesRunThroughTheTool) {
  ASSERT_EQ(Tool({"services", "create", "--display", "Sleeper", "--start", "auto", "HxToolSleeper",
                  "sleep 60"})
                .code,
            0);
  EXPECT_THAT(DefaultServiceRegistry().CommandLine("HxToolSleeper"), IsOkAndHolds("sleep 60"));
  // "--start auto" must be stored as the number Windows uses for an automatic start, 2.
  EXPECT_THAT(DefaultRegistryStore().ReadValue(std::string(kServicesKey) + "\\HxToolSleeper",
                                               RegistryView::k64, "Start"),
              IsOkAndHolds(RegistryValue::Dword(2)));
  EXPECT_EQ(Tool({"services", "state", "HxToolSleeper"}).out, "stopped\n");
  // The tool ends while the service it started runs on: its output pipe closes all the same.
  ASSERT_EQ(Tool({"services", "start", "HxToolSleeper"}).code, 0);
  EXPECT_EQ(Tool({"services", "state", "HxToolSleeper"}).out, "running\n");
  // Starting a service that already runs is an error, and the message has to name the service.
  auto again = Tool({"services", "start", "HxToolSleeper"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("start service HxToolSleeper"), std::string::npos) << again.err;
  EXPECT_EQ(Tool({"services", "stop", "HxToolSleeper"}).code, 0);
  ToolRun state;
  // The stop command can return while the service is still ending. Any output other than "stop
  // pending" leaves the loop, so an error shows up in the check below instead of being polled for
  // ever.
  do {
    state = Tool({"services", "state", "HxToolSleeper"});
  } while (state.out == "stop pending\n");
  EXPECT_EQ(state.out, "stopped\n");
  EXPECT_EQ(Tool({"services", "delete", "HxToolSleeper"}).code, 0);
  EXPECT_THAT(DefaultServiceRegistry().Exists("HxToolSleeper"), IsOkAndHolds(false));
  // The service is gone by now, so a second delete is a failed operation, not a bad command line.
  EXPECT_EQ(Tool({"services", "delete", "HxToolSleeper"}).code, 1);
}

// The tool finds processes by their exact image name: its own, not a name that differs in case.
TEST(OsToolProcessesTest, FindsProcessesByImageName) {
  auto self = Tool({"processes", "find", "hx-os-tool"});
  EXPECT_EQ(self.code, 0) << self.err;
  // atoi gives 0 for text that is no number, so this also fails when the output does not begin
  // with a process id.
  EXPECT_GT(std::atoi(self.out.c_str()), 0) << self.out;
  auto none = Tool({"processes", "find", "HX-OS-TOOL"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "hx-os-tool: no process HX-OS-TOOL\n");
  EXPECT_EQ(Tool({"processes", "kill", "HX-OS-TOOL"}).code, 1);
  EXPECT_EQ(Tool({"processes", "list"}).code, 2);
}

}  // namespace
}  // namespace hx::os::testing
