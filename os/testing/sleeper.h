// os/testing/sleeper.h: the sleeper, a stand-in program that tests run under chosen image
// names, and what it leaves behind.
//
// hx-test-sleeper is one small program; PlaceSleeper copies it under the name a test looks for
// (httpd.exe, mongod.exe, soffice.bin, memcached.exe, mqclient.exe, hxsched, ...), so the
// process table shows that image name. Every run of a copy
// - records itself beside the copy, in "<copy>.<pid>.run": its pid, working folder, arguments
//   and environment (read back with SleeperRuns / WaitForSleeperRun);
// - then does what the settings file "<copy>.sleeper" says, if there is one:
//     on <arguments> => <shell command>   run the command with /bin/sh in place of the sleeper
//                                         when the arguments, joined by blanks, are exactly these
//                                         ($0 is the copy's path, $@ the arguments);
//     exit <code>                         exit at once with this code;
//     seconds <time>                      sleep this long (fractions allowed), then exit with the
//                                         code of "exit" (0 without it);
//     ignore-sigterm                      SIGTERM does not end it (so a stop's SIGKILL shows);
//   without one of "exit" or "seconds" it sleeps until a signal ends it (SIGTERM ends it).
//
// A test that starts a copy under an image name that it looks up in the process table goes into
// a *_image_test.cpp file, whose tests take the ctest RESOURCE_LOCK hx_image_names, and ends
// every run it started (EndSleepers does it for runs started by others, such as services).
// The functions may be called from any thread; they report failures to the running test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hx::os::testing {

struct SleeperSettings {
  std::optional<int> exit_code{};
  std::optional<double> seconds{};
  bool ignore_sigterm = false;
  std::vector<std::pair<std::string, std::string>> rules{};  // arguments => shell command
};

struct SleeperRun {
  pid_t pid = 0;
  std::string working_folder;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value, in the order the run had them

  // The value of environment variable `name` in the run, if it had it.
  std::optional<std::string> Env(const std::string& name) const;
};

// Copies the sleeper to `folder`/`image_name` (executable) and returns the copy's path.
std::string PlaceSleeper(const std::string& folder, const std::string& image_name);

// Writes (or replaces) the settings file of a copy.
void WriteSleeperSettings(const std::string& copy, const SleeperSettings& settings);

// The recorded runs of a copy, in ascending order of pid.
std::vector<SleeperRun> SleeperRuns(const std::string& copy);

// Waits until the copy has recorded the run of `pid` (any run when pid is 0), at most `limit`.
std::optional<SleeperRun> WaitForSleeperRun(
    const std::string& copy, pid_t pid = 0,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

// Kills (SIGKILL) every recorded run of the copy that still runs the copy, and waits until each
// has ended.
void EndSleepers(const std::string& copy);

}  // namespace hx::os::testing
