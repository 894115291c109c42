// hx-setup-tui as built, driven under tmux: keys sent with send-keys, the screen read with
// capture-pane. The program's services run sleeper copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/service_registry.h"
#include "os/state_folder.h"
#include "os/testing/sleeper.h"
#include "setup/testing/setup_fixture.h"

namespace hx::setup::tui {
namespace {

using ::testing::HasSubstr;
using testing::RunProgram;

// One tmux server of the test's own with one pane that runs a command and stays when it ends.
class Tmux {
 public:
  Tmux() {
    static std::atomic<int> n{0};
    // The process ID and a counter keep the sockets of tests running side by side apart: in
    // process 4711 the first is hx-setup-tui-4711-0, the second hx-setup-tui-4711-1.
    socket_ = "hx-setup-tui-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  }
  // Takes the pane down too, so that a program still waiting after a failed test loses its
  // terminal.
  ~Tmux() { Call({"kill-server"}); }

  // Sends three tmux commands in one call, parted by ";". remain-on-exit is set before the session
  // exists, so that even a command that ends at once keeps its pane.
  void Start(const std::vector<std::string>& command, const std::vector<std::string>& env) {
    // The pane stays when its command ends, so that its last lines can be read.
    std::vector<std::string> args = {"start-server", ";", "set-option", "-g", "remain-on-exit",
                                     "on", ";", "new-session", "-d", "-x", "100", "-y", "40"};
    // These are options of new-session, so they must come before the words of the pane's command.
    for (const auto& e : env) {
      args.push_back("-e");
      args.push_back(e);
    }
    args.insert(args.end(), command.begin(), command.end());
    // A fatal failure here returns from Start alone; the calling test goes on and fails again when
    // its text does not appear.
    ASSERT_EQ(Call(args).exit_code, 0);
  }
  // Captures the visible part of the pane, so text that the program has cleared is no longer
  // found.
  std::string Screen() { return Call({"capture-pane", "-p", "-t", "0"}).out; }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    Call(args);
  }
  // Waits until the screen shows `text`; returns the screen.
  std::string WaitFor(const std::string& text) {
    std::string screen;
    // Polls 500 times, 20 ms apart, so it gives up after 10 seconds or a little more. The last
    // screen is returned even then, and the caller's own checks still run on it.
    for (int i = 0; i < 500; ++i) {
      screen = Screen();
      if (screen.find(text) != std::string::npos) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << screen;
    return screen;
  }
 private:
  testing::ProgramRun Call(std::vector<std::string> args) {
    // The socket name separates this server from others of the user, and the empty configuration
    // file keeps personal tmux settings out of the test.
    args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
    return RunProgram("tmux", args);
  }
  std::string socket_;
};

class TuiProgramTest : public ::testing::Test {
 protected:
  TuiProgramTest() { fixture_.Write("setup-config.yaml", fixture_.ConfigText()); }
  std::vector<std::string> Env() {
    // The state folder is handed on so that the program and the test's own registry calls work on
    // the same one.
    return {std::string(os::kStateFolderVariable) + "=" + os::StateFolderPath(),
            "PATH=" + std::string(std::getenv("PATH")), "TERM=xterm-256color"};
  }
  // The program in the pane, leading the session of its terminal (it owns its console, as when
  // started on its own), with the fixture's configuration unless other arguments are given. The
  // pane's shell writes the exit status to a file when the program has ended (the terminal hangs
  // up when its session leader ends).
  void Start(std::vector<std::string> args = {}) {
    // Inside sh, $0 is the program and $@ its arguments, passed on as separate words. setsid -w
    // waits for the program and returns its status, which echo then writes; -c makes the pane its
    // controlling terminal.
    std::vector<std::string> command = {
        "sh", "-c", "setsid -w -c \"$0\" \"$@\"; echo $? > '" + fixture_.Path("exit-status") + "'",
        HX_SETUP_TUI_PROGRAM};
    if (args.empty()) args = {"-config", fixture_.Path("setup-config.yaml")};
    command.insert(command.end(), args.begin(), args.end());
    tmux_.Start(command, Env());
  }

  // Waits until the program has ended and returns its exit status.
  int ExitStatus() {
    // A missing file, or one that the shell has created but not yet written, fails the read and is
    // tried again, for about 10 seconds in all.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(fixture_.Path("exit-status"));
      int status = -1;
      if (in >> status) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the program did not end:\n" << tmux_.Screen();
    return -1;
  }

  // Declared before tmux_ and so destroyed after it: the server is gone before the fixture's files
  // are.
  testing::SetupFixture fixture_;
  Tmux tmux_;
};

// RunTui parses its options before it sets up the console or checks for elevation, and returns 0
// or 2 directly. These runs therefore need no pane and meet no Enter prompt.
TEST_F(TuiProgramTest, BadOptionEndsWithTwoAndHelpWithZero) {
  auto bad = RunProgram(HX_SETUP_TUI_PROGRAM, {"--nope"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, HasSubstr("flag provided but not defined: -nope\nUsage of hx-setup-tui:\n"));
  EXPECT_THAT(bad.err, HasSubstr("alias for path to config file"));
  auto missing = RunProgram(HX_SETUP_TUI_PROGRAM, {"-c"});
  EXPECT_EQ(missing.exit_code, 2);
  for (const char* flag : {"-h", "--help", "-help"}) {
    auto help = RunProgram(HX_SETUP_TUI_PROGRAM, {flag});
    EXPECT_EQ(help.exit_code, 0) << flag;
    EXPECT_THAT(help.err, HasSubstr("path to config file (default: config.yaml next to the executable)"));
  }
}

TEST_F(TuiProgramTest, NotElevatedShowsTheNoticeAndEndsWithOne) {
  // setpriv changes to user and group 65534 without further groups, so the test itself must run
  // with the right to change users.
  auto run = RunProgram(HX_SETUP_TUI_PROGRAM, {"-c", fixture_.Path("setup-config.yaml")}, "",
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, HasSubstr("Start on Admin mode"));
}

TEST_F(TuiProgramTest, MissingConfigurationWaitsForEnterInItsOwnConsole) {
  Start({"--config=" + fixture_.Path("none.yaml")});
  const std::string screen = tmux_.WaitFor("Press Enter to exit...");
  EXPECT_THAT(screen, HasSubstr("error loading config \"" + fixture_.Path("none.yaml") + "\": "));
  // The configuration is loaded before the first page, so the menu must not have appeared.
  EXPECT_THAT(screen, ::testing::Not(HasSubstr("Choose the service")));
  tmux_.Keys({"Enter"});
  EXPECT_EQ(ExitStatus(), 1);
}

TEST_F(TuiProgramTest, ExitNoThenYes) {
  Start();
  std::string screen = tmux_.WaitFor("Choose the service");
  EXPECT_THAT(screen, HasSubstr("HX Setup Helper - v0.0.1-"));
  EXPECT_THAT(screen, HasSubstr("Use arrow keys to navigate, enter to select."));
  EXPECT_THAT(screen, HasSubstr("> Async"));
  // Exit comes below Async, the one service listed, so a single Down reaches it.
  tmux_.Keys({"Down", "Enter"});
  screen = tmux_.WaitFor("Are you sure you want to exit?");
  EXPECT_THAT(screen, HasSubstr("> No"));
  tmux_.Keys({"Enter"});
  tmux_.WaitFor("Choose the service");
  tmux_.Keys({"Down", "Enter"});
  tmux_.WaitFor("Are you sure you want to exit?");
  // The cursor starts on No, the lower choice, so Up reaches Yes.
  tmux_.Keys({"Up", "Enter"});
  EXPECT_EQ(ExitStatus(), 0);
}

// Either the signal watcher ends the process or the form returns kInterrupted; RunTui gives exit
// code 0 both ways.
TEST_F(TuiProgramTest, CtrlCDuringAFormEndsWithZero) {
  Start();
  tmux_.WaitFor("Choose the service");
  tmux_.Keys({"C-c"});
  EXPECT_EQ(ExitStatus(), 0);
}

// Aborts on the second page, to show that leaving is possible past the first: the form's
// kUserAborted becomes exit code 0 in RunTui.
TEST_F(TuiProgramTest, EscapeAbortsWithZero) {
  Start();
  tmux_.WaitFor("Choose the service");
  tmux_.Keys({"Enter"});
  tmux_.WaitFor("Select a command");
  tmux_.Keys({"Escape"});
  EXPECT_EQ(ExitStatus(), 0);
}

// The loop is blocked in ExecFunc here, so the signal watcher has to end the process. The
// installer sleeps 300 seconds, far beyond the 10 or so that ExitStatus waits, so its own end
// cannot make the test pass.
TEST_F(TuiProgramTest, CtrlCDuringAnActionEndsItAtOnce) {
  // An Erlang installer that waits for ever.
  fixture_.PlaceScript("async/installers/erlang.exe",
                       "echo \"$$\" > '" + fixture_.Path("installer.pid") + "'\nexec sleep 300\n");
  Start();
  tmux_.WaitFor("Choose the service");
  tmux_.Keys({"Enter"});
  tmux_.WaitFor("1. Install");
  tmux_.Keys({"Enter"});
  std::string screen = tmux_.WaitFor("[Async > Install]: Proceed?");
  EXPECT_THAT(screen, HasSubstr("> No, start again"));
  tmux_.Keys({"Up", "Enter"});
  tmux_.WaitFor("Installing Async and Dependencies");
  // The installer writes this file as it starts; waiting for it makes sure that Ctrl-C arrives
  // while the action runs and not before.
  for (int i = 0; i < 500 && !std::filesystem::exists(fixture_.Path("installer.pid")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tmux_.Keys({"C-c"});
  EXPECT_EQ(ExitStatus(), 0);
}

TEST_F(TuiProgramTest, ActionThenAnotherThenLeave) {
  // The service gets a real program that keeps running, so that the action has something to stop.
  // RabbitMQ is not registered, which the action reports and passes over.
  const std::string program = os::testing::PlaceSleeper(fixture_.Path("async"), "HX-Orchestrator");
  ASSERT_TRUE(os::DefaultServiceRegistry().Create(
      {.name = "HXAsyncOrchestrator", .command_line = "\"" + program + "\" start"}));
  ASSERT_TRUE(os::DefaultServiceRegistry().Start("HXAsyncOrchestrator"));
  Start();
  tmux_.WaitFor("Choose the service");
  tmux_.Keys({"Enter"});
  tmux_.WaitFor("4. Stop Service");
  // Three steps down from "1. Install" lead to "4. Stop Service".
  tmux_.Keys({"Down", "Down", "Down", "Enter"});
  tmux_.WaitFor("[Async > Stop Service]: Proceed?");
  tmux_.Keys({"Up", "Enter"});
  std::string screen = tmux_.WaitFor("Press any key to continue...");
  EXPECT_THAT(screen, HasSubstr("Async Stopped"));
  EXPECT_THAT(screen, HasSubstr("RabbitMQ service is not installed, skipping"));
  tmux_.Keys({"Enter"});
  screen = tmux_.WaitFor("Do you want to perform another action?");
  EXPECT_THAT(screen, HasSubstr("> No, exit"));
  EXPECT_THAT(screen, ::testing::Not(HasSubstr("Async Stopped")));  // the screen was cleared
  tmux_.Keys({"Enter"});
  EXPECT_EQ(ExitStatus(), 0);
  // Read through the test's own registry, to show that the service was stopped and not just
  // reported so.
  EXPECT_EQ(os::DefaultServiceRegistry().State("HXAsyncOrchestrator").value(),
            os::ServiceState::kStopped);
}

// This test registers no service, so the stop action fails when it opens it. The error leaves the
// loop, and RunTui prints it and waits for Enter before it returns 1.
TEST_F(TuiProgramTest, FailedActionPrintsItsErrorAndWaitsForEnter) {
  Start();
  tmux_.WaitFor("Choose the service");
  tmux_.Keys({"Enter"});
  tmux_.WaitFor("4. Stop Service");
  tmux_.Keys({"Down", "Down", "Down", "Enter"});
  tmux_.WaitFor("[Async > Stop Service]: Proceed?");
  tmux_.Keys({"Up", "Enter"});
  const std::string screen = tmux_.WaitFor("Press Enter to exit...");
  EXPECT_THAT(screen, HasSubstr("Failed to stop Async service"));
  EXPECT_THAT(screen, HasSubstr("async service: stop service: open service \"HXAsyncOrchestrator\""));
  tmux_.Keys({"Enter"});
  EXPECT_EQ(ExitStatus(), 1);
}

}  // namespace
}  // namespace hx::setup::tui
