// setup/pkg/core/command.h: running installers and commands.
//
// RunCommand runs a program (a name without a folder is looked up along the search path) with
// each argument passed as one argument, waits for it, and returns its standard output and error
// together, in the order written. When it cannot be started or ends with a non-zero exit code,
// the error is "run <program>: <cause>: <output>" and carries the cause's kinds.
//
// ExeInstallerExecutor runs one installer program (a path whose last element ends in ".exe",
// any case) without arguments, in the foreground: standard input and error are the caller's,
// standard output too unless the quiet setting is on (then the null device). Failures:
// "installer must be a .exe file: %q", "run installer %q: %w".
//
// Program paths may be in the Windows form; they are made native (program_names.h) to start.
//
// Thread-safety: any thread; each call blocks until the program ends (no time limit).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::setup {

struct CommandResult {
  std::string output;
  std::optional<hx::Error> error;  // set when the command failed; `output` is kept then too
  explicit operator bool() const { return !error; }
};

CommandResult RunCommand(std::string_view program, const std::vector<std::string>& args);

class ExeInstallerExecutor {
 public:
  explicit ExeInstallerExecutor(std::string path) : path_(std::move(path)) {}
  hx::Status Execute() const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline ExeInstallerExecutor NewExecutor(std::string path) {
  return ExeInstallerExecutor(std::move(path));
}

// The extension of a path's last element (after "/" or "\"): from its last ".", or "" when it
// has none.
std::string PathExtension(std::string_view path);

}  // namespace hx::setup
