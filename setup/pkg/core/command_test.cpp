/*
 * Runs real shell commands and small scripts to check how output, exit codes and launch failures
 * come back from RunCommand and the installer executor. Scripts with names ending in ".exe" stand
 * in for installers, since the executor goes by the extension alone.
 */
#include "setup/pkg/core/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "os/testing/temp_dir.h"
#include "setup/pkg/core/console.h"

namespace hx::setup {
namespace {

std::string Script(const os::testing::TempDir& dir, const std::string& name,
                   const std::string& body) {
  // The first line names the shell and the mode makes the file executable, so it can be started
  // directly as a program.
  const std::string path = dir.Path(name);
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(RunCommandTest, OutputAndErrorArriveInOrderInOnePipe) {
  // The "sh" after the script becomes $0, so "$@" starts at "a b". printf repeats its format for
  // each argument, and the bars show that blanks, the star and the quotes arrive unsplit and
  // unexpanded.
  auto ok = RunCommand("sh", {"-c", "echo one; echo two >&2; printf '%s|' \"$@\"", "sh",
                              "a b", "*", "\"q\""});
  ASSERT_TRUE(ok) << ok.error->message();
  EXPECT_EQ(ok.output, "one\ntwo\na b|*|\"q\"|");
}

TEST(RunCommandTest, NonZeroExitGivesTheOutputAndAnErrorEndingInIt) {
  auto r = RunCommand("sh", {"-c", "echo out; echo err >&2; exit 1"});
  ASSERT_FALSE(r);
  // The output is kept in its own field as well as at the end of the message.
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.error->message(), "run sh: exit status 1: out\nerr\n");
  EXPECT_TRUE(hx::is(*r.error, hx::kIO));
}

TEST(RunCommandTest, MissingProgram) {
  auto r = RunCommand("hx-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error->message().starts_with("run hx-no-such-program: "));
  EXPECT_TRUE(hx::is(*r.error, hx::kNotFound));
  EXPECT_EQ(r.output, "");
}

TEST(InstallerTest, ExtensionMustBeExeInAnyCase) {
  // A dot in a folder name does not count, and of several dots in the last element the last one
  // decides.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\inst\\erlang.exe", ".exe"}, {"C:\\inst\\erlang.EXE", ".EXE"},
      {"C:\\inst\\rabbit.msi", ".msi"}, {"C:\\tools.exe\\erlang", ""},
      {"/a.exe/b", ""},                 {"erlang.tar.exe", ".exe"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(PathExtension(path), ext) << path;

  for (const char* path : {"C:\\inst\\rabbit.msi", "C:\\tools.exe\\erlang"}) {
    auto r = NewExecutor(path).Execute();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "installer must be a .exe file: " +
                                       std::string(path == std::string("C:\\inst\\rabbit.msi")
                                                       ? "\"C:\\\\inst\\\\rabbit.msi\""
                                                       : "\"C:\\\\tools.exe\\\\erlang\""));
  }
}

TEST(InstallerTest, RunsInTheForegroundAndReportsItsExitStatus) {
  os::testing::TempDir dir;
  // The upper-case extension checks that the comparison ignores case.
  const std::string good = Script(dir, "Good.EXE", "echo installing; echo warn >&2\n");
  const std::string bad = Script(dir, "bad.exe", "exit 3\n");

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(NewExecutor(good).Execute());
  // The capture redirects the process's standard output, which the child inherits; "warn" goes to
  // standard error and so is not in it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "installing\n");

  SetSilent(true);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(NewExecutor(good).Execute());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The setting outlives this test's objects, so it is put back for whatever runs next.
  SetSilent(false);

  auto r = NewExecutor(bad).Execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run installer \"" + bad + "\": exit status 3");
  // This name passes the extension check, so the failure comes from the launch.
  auto missing = NewExecutor(dir.Path("none.exe")).Execute();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(hx::is(missing.error(), hx::kNotFound));
}

}  // namespace
}  // namespace hx::setup
