// os/testing/sleeper.cpp
#include "os/testing/sleeper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/testing/process_checks.h"
#include "os/testing/test_programs.h"

namespace hx::os::testing {

namespace fs = std::filesystem;

namespace {

// Turns a backslash followed by "n" into a newline and any other escaped character into itself, so
// a doubled backslash gives one. A lone backslash at the end is kept.
std::string Unescape(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[i + 1] == 'n' ? '\n' : v[i + 1];
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Reads lines of the form "key value"; "arg" and "env" may repeat and keep their order, and
// unknown keys are skipped.
std::optional<SleeperRun> ReadRun(const fs::path& file) {
  std::ifstream in(file);
  SleeperRun run;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    const auto blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : Unescape(line.substr(blank + 1));
    any = true;
    if (key == "pid")
      run.pid = std::stoi(value);
    else if (key == "cwd")
      run.working_folder = value;
    else if (key == "arg")
      run.args.push_back(value);
    else if (key == "env")
      run.env.push_back(value);
  }
  // A file without a pid is no run yet, so a caller that polls simply looks again.
  if (!any || run.pid == 0) return std::nullopt;
  return run;
}

}  // namespace

std::optional<std::string> SleeperRun::Env(const std::string& name) const {
  // The "=" is part of the prefix, so a search for PATH does not find PATHEXT. The first match
  // wins.
  for (const auto& e : env)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return std::nullopt;
}

std::string PlaceSleeper(const std::string& folder, const std::string& image_name) {
  const fs::path copy = fs::path(folder) / image_name;
  std::error_code ec;
  // An error here is not checked by itself: copy_file sets `ec` anew and fails when the folder is
  // missing.
  fs::create_directories(copy.parent_path(), ec);
  fs::copy_file(TestProgramPath("hx-test-sleeper"), copy, fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "copy the sleeper to " << copy << ": " << ec.message();
  fs::permissions(copy,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  return copy.string();
}

void WriteSleeperSettings(const std::string& copy, const SleeperSettings& settings) {
  // Truncating drops the settings of an earlier call; options that are not set leave no line.
  std::ofstream out(copy + ".sleeper", std::ios::trunc);
  for (const auto& [args, command] : settings.rules)
    out << "on " << args << " => " << command << "\n";
  if (settings.exit_code) out << "exit " << *settings.exit_code << "\n";
  if (settings.seconds) out << "seconds " << *settings.seconds << "\n";
  if (settings.ignore_sigterm) out << "ignore-sigterm\n";
  if (!out) ADD_FAILURE() << "write " << copy << ".sleeper";
}

std::vector<SleeperRun> SleeperRuns(const std::string& copy) {
  std::vector<SleeperRun> runs;
  const fs::path path(copy);
  const std::string prefix = path.filename().string() + ".";
  std::error_code ec;
  // With `ec` passed, a folder that cannot be opened gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // For a copy named httpd.exe this takes names that begin with "httpd.exe." and end in ".run",
    // so its settings file httpd.exe.sleeper is left out.
    if (name.rfind(prefix, 0) != 0 || !name.ends_with(".run")) continue;
    if (auto run = ReadRun(entry.path())) runs.push_back(std::move(*run));
  }
  // A folder is listed in no particular order, so sorting by pid makes the result repeatable.
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return runs;
}

std::optional<SleeperRun> WaitForSleeperRun(const std::string& copy, pid_t pid,
                                            std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A pid of 0 accepts any run and gets the one with the lowest pid. The files are read before
    // the clock is checked, so a limit of zero still gets one look.
    for (auto& run : SleeperRuns(copy))
      if (pid == 0 || run.pid == pid) return run;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void EndSleepers(const std::string& copy) {
  // The exe link shows a resolved path, so the copy's path must be resolved too. The weak form
  // also works when the file is already gone.
  const std::string canonical = fs::weakly_canonical(copy).string();
  for (const auto& run : SleeperRuns(copy)) {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(run.pid) + "/exe", ec).string();
    // Linux appends these 10 characters to the link when the program's file has been removed while
    // it runs.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (ec || exe != canonical) continue;  // ended, or the pid now belongs to another program
    ::kill(run.pid, SIGKILL);
    // Waits for the end only, not for reaping: a killed child stays a zombie until its parent
    // waits for it.
    if (!WaitUntilEnded(run.pid)) ADD_FAILURE() << "sleeper " << run.pid << " did not end";
  }
}

}  // namespace hx::os::testing
