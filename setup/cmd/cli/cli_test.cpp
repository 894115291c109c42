// hx-setup-cli as built: exit codes and exact output, run from a fixture install root's "tools"
// folder as the control panel runs it.
#include "setup/cmd/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "os/testing/fake_system_info.h"
#include "setup/pkg/core/printer.h"
#include "setup/pkg/core/system.h"
#include "setup/pkg/core/version.h"
#include "setup/testing/setup_fixture.h"

namespace hx::setup::cli {
namespace {

using ::testing::HasSubstr;
using testing::ProgramRun;
using testing::RunProgram;

// Expected on standard output when an action is refused for missing rights; the error itself goes
// to standard error, so the two are compared separately.
constexpr char kNotice[] =
    "\n\x1b[1;37;43m ! \x1b[0m \x1b[1;33mStart on Admin mode\x1b[0m\n"
    "\x1b[90mSome installation steps will require elevated permissions.\x1b[0m\n\n";

// Gives each test its own install root with a copy of the built program in "tools". No
// configuration is written up front, so a test that needs one calls Config first.
class CliTest : public ::testing::Test {
 protected:
  // The modes let other users enter the folder and execute the copy, which the elevation test
  // needs when it runs the program under another user ID.
  CliTest() {
    program_ = fixture_.Path("tools/hx-setup-cli");
    std::filesystem::create_directories(fixture_.Path("tools"));
    std::filesystem::copy_file(HX_SETUP_CLI_PROGRAM, program_);
    ::chmod(fixture_.Path("tools").c_str(), 0755);
    ::chmod(program_.c_str(), 0755);
  }
  void Config(const std::string& text) { fixture_.Write("tools/setup-config.yaml", text); }
  // Runs in the "tools" folder, so relative configuration paths start there. The wrapper, when
  // given, is a command that launches the program, such as setpriv.
  ProgramRun Cli(const std::vector<std::string>& args,
                 const std::vector<std::string>& wrapper = {}) {
    return RunProgram(program_, args, fixture_.Path("tools"), wrapper);
  }

  testing::SetupFixture fixture_;
  std::string program_;
};

TEST_F(CliTest, HelpVersionAndTheSubCommandsOfTheModule) {
  Config(fixture_.ConfigText());
  // These four take three routes through RunCli: no arguments reach its last lines, the flags
  // raise the help exception, and the word "help" is a sub-command. The same texts are expected
  // from each.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--help"}, {"-h"}, {"help"}}) {
    ProgramRun run = Cli(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr("HX Setup Helper - install and configure services across your "
                                   "environment"));
    for (const char* line : {"Install (available: async)", "Setup (available: async)",
                             "Start Service (available: async)", "Stop Service (available: async)",
                             "path to config file (default: config.yaml next to the executable)",
                             "suppress informational output (errors are still printed to stderr)"})
      EXPECT_THAT(run.out, HasSubstr(line)) << ::testing::PrintToString(args);
  }
  for (const char* flag : {"--version", "-v"}) {
    ProgramRun run = Cli({flag});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, Version() + "\n");
  }
  // Accepts a seven-digit hexadecimal suffix or the word "unknown", so the test does not depend on
  // which commit was built.
  EXPECT_THAT(Version(), ::testing::MatchesRegex("0\\.0\\.1-[0-9a-f]{7}|0\\.0\\.1-unknown"));

  // The parser itself refuses an unknown action. Only the prefix is compared, since the rest of
  // the message is the library's wording.
  ProgramRun bad = Cli({"deploy", "async"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, ::testing::StartsWith("Error: "));
  EXPECT_EQ(bad.out, "");
}

TEST_F(CliTest, SubCommandWithoutAServiceListsTheServices) {
  Config(fixture_.ConfigText());
  ProgramRun run = Cli({"install"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // The two leading spaces stand where noServiceProvided writes a tab, so this also pins the
  // column alignment.
  EXPECT_EQ(run.out,
            "HX Setup Helper - install and configure services across your environment\n"
            "Version: " + Version() + "\n\n"
            "Usage:\n"
            "  hx-setup-cli install <service>\n\n"
            "Available Services:\n"
            "  async\n\n"
            "hx-setup-cli install <service> [flags]\n");
}

// No service is installed in the fixture, so every spelling must fail at the same point inside the
// stop action. Reaching that error proves that the name was resolved.
TEST_F(CliTest, ServiceNamesAndModuleIdsInAnyCaseRunTheSameAction) {
  Config(fixture_.ConfigText());
  for (const char* name : {"async", "ASYNC", "async-service", "Async-Service"}) {
    ProgramRun run = Cli({"stop", name});
    EXPECT_EQ(run.exit_code, 1) << name;
    // The text after the colon comes from the system and is left open.
    EXPECT_THAT(run.err, ::testing::StartsWith(
                             "Error: async service: stop service: open service "
                             "\"HXAsyncOrchestrator\": "))
        << name;
    EXPECT_EQ(run.out,
              "\n\x1b[1;4;36mAsync Service\x1b[0m\n\nStopping...\n"
              "\x1b[30;41m FAIL \x1b[0m \x1b[31mFailed to stop Async service\x1b[0m\n");
  }
  // "Rabbit" is no label or module ID, so the lookup fails before any action prints its heading,
  // and standard output stays empty.
  ProgramRun unknown = Cli({"setup", "Rabbit"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Error: unknown service \"Rabbit\"; available: async\n");
  EXPECT_EQ(unknown.out, "");
}

TEST_F(CliTest, NotElevatedComesBeforeEveryOtherTest) {
  Config(fixture_.ConfigText());
  // Drops to an unprivileged user and group and clears the extra groups. Changing IDs takes
  // privileges, so the test itself has to run with them.
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"};
  // The second name is unknown, yet the elevation error is expected for both, which shows that
  // rights are tested before the service is looked up.
  for (const char* service : {"async", "Rabbit"}) {
    ProgramRun run = Cli({"setup", service}, nobody);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, kNotice);
    EXPECT_EQ(run.err, "Error: this command requires an elevated (Administrator) terminal\n");
  }
  // Silent mode drops the notice on standard output but keeps the error, here with the flag placed
  // after the service.
  ProgramRun silent = Cli({"start", "async", "-s"}, nobody);
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "Error: this command requires an elevated (Administrator) terminal\n");
  // Listing needs no rights.
  EXPECT_EQ(Cli({"stop"}, nobody).exit_code, 0);
}

// The flag stands before the sub-command here. The action's heading and its failure line are
// suppressed, while the returned error still reaches standard error.
TEST_F(CliTest, SilentFailurePrintsOnlyTheError) {
  Config(fixture_.ConfigText());
  ProgramRun run = Cli({"--silent", "start", "async"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: async service: rabbitmq service not installed\n");
}

// The steps build on each other, because files written earlier stay in place: each new source has
// to win over those already there. Every configuration but the last lacks a different key, so the
// error message tells which file was read.
TEST_F(CliTest, ConfigurationIsFoundOrReportedBeforeAnything) {
  // No setup-config.yaml beside the program and no config.yaml in the working folder.
  ProgramRun missing = Cli({"--help"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, ::testing::StartsWith("error loading config \"config.yaml\": "));
  EXPECT_EQ(missing.out, "");

  // config.yaml in the working folder is read when there is no setup-config.yaml.
  fixture_.Write("tools/config.yaml", "harbex:\n  root: C:\\h\nasync:\n  root: C:\\a\n");
  // This file has no nssm entry, so the error about nssm shows that it was the one loaded. It also
  // shows that listing services still needs a valid configuration.
  ProgramRun from_cwd = Cli({"install"});
  EXPECT_EQ(from_cwd.exit_code, 1);
  EXPECT_EQ(from_cwd.err, "provision module async-service: invalid value: nssm=\n");

  // setup-config.yaml beside the program wins; without harbex.root it names that key.
  Config("async:\n  root: C:\\a\nnssm: C:\\n.exe\n");
  // Now both files exist. The complaint changes from nssm to harbex.root, which only the file
  // beside the program lacks.
  ProgramRun beside = Cli({"install"});
  EXPECT_EQ(beside.exit_code, 1);
  EXPECT_EQ(beside.err, "provision module async-service: invalid value: harbex.root=\n");

  // An explicit path wins over both, also after the sub-command and its service.
  fixture_.Write("other/my config.yaml", fixture_.ConfigText());
  // Covers a separate value, an attached value and a path relative to the working folder, with a
  // space in the file name. The stop error can only appear once the complete configuration was
  // loaded.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stop", "async", "-c", fixture_.Path("other/my config.yaml")},
        {"--config=" + fixture_.Path("other/my config.yaml"), "stop", "async"},
        {"-s", "stop", "async", "--config", "../other/my config.yaml"}}) {
    ProgramRun run = Cli(args);
    EXPECT_EQ(run.exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_THAT(run.err, ::testing::StartsWith("Error: async service: stop service: "));
  }
  // The odd path must come back in the message exactly as typed, not normalised.
  ProgramRun gone = Cli({"stop", "async", "-c", "//no/./such.yaml"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_THAT(gone.err, ::testing::StartsWith("error loading config \"//no/./such.yaml\": "));
}

// In "-c=c.yaml" the equals sign is at index 2, so the name is "c" and the path what follows it.
// "-cd.yaml" has no equals sign and is longer than two characters, so everything after "-c" is the
// path. With two configuration flags the last one wins, and "--" ends the scan.
TEST(ConfigFlagTest, ReadsOnlyTheConfigFlagAndSkipsTheRest) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"setup", "async"}, ""},
      {{"setup", "async", "-c", "a.yaml"}, "a.yaml"},
      {{"--config=b.yaml", "start"}, "b.yaml"},
      {{"-c=c.yaml"}, "c.yaml"},
      {{"-cd.yaml"}, "d.yaml"},
      {{"--config", "x", "-c", "y"}, "y"},
      // An unknown flag takes the next word as its value unless it starts with "-".
      {{"--unknown", "-c", "e.yaml"}, "e.yaml"},
      {{"--unknown", "value", "-c", "f.yaml"}, "f.yaml"},
      {{"-x", "-c", "g.yaml"}, "g.yaml"},
      {{"--", "-c", "h.yaml"}, ""},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(ConfigFlag(args), want) << ::testing::PrintToString(args);
}

// Calls RunCli in this process, as the console ownership has to be faked. Elevation is granted, so
// missing rights cannot be what keeps the action from running.
TEST(ExplorerTest, OwnConsoleShowsTheNoteAndRunsNothing) {
  testing::SetupFixture fixture;
  fixture.Write("tools/setup-config.yaml", fixture.ConfigText());
  os::testing::FakeSystemInfo system;
  // The configuration is looked for beside this file. Without it the run would stop with a loading
  // error before it reached the console test.
  system.program_file = fixture.Path("tools/hx-setup-cli");
  system.owns_console = true;
  system.elevated = true;
  // Takes the address of the fake, which is declared earlier and so is destroyed later.
  ScopedSystem scoped({.system = &system});
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // The wait is set to zero to spare the test the default five seconds.
  const int code = RunCli({"start", "async"},
                          {.out = out, .err = err, .explorer_wait = std::chrono::milliseconds(0)});
  EXPECT_EQ(code, 1);
  // Closes the file after reading, so it may be used once per stream. The character is kept in an
  // int so that EOF differs from every byte value.
  auto text = [](std::FILE* f) {
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    std::fclose(f);
    return s;
  };
  EXPECT_EQ(text(out), "");
  EXPECT_EQ(text(err),
            "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
}

}  // namespace
}  // namespace hx::setup::cli
