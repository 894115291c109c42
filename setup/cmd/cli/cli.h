// setup/cmd/cli/cli.h: hx-setup-cli, one action of one setup module without questions.
//
//   hx-setup-cli [flags] <action> <service> [flags]     e.g. hx-setup-cli setup async
//
// The command tree is built at start from the modules the engine makes: one sub-command per
// action key ("install", "setup", "start", "stop"), whose argument is a service name (a module's
// label lower-cased, "async") or a module ID ("async-service"), in any case. The flags
// -c/--config <path> and -s/--silent are valid on every sub-command; the configuration path is
// read from the arguments before the tree exists, so every run, help included, loads the
// configuration first. Actions run only in an elevated process.
//
// Exit codes: 0 done (also help, version, and a sub-command without a service), 1 any failure.
// Errors go to standard error: "Error: <text>" for a sub-command's, the bare text for a failure
// while building the tree.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace hx::setup::cli {

struct CliOptions {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // How long the note for a program started outside a console stays before the program ends.
  std::chrono::milliseconds explorer_wait = std::chrono::seconds(5);
};

// Runs the program on `args` (without the program name); returns the exit code.
int RunCli(const std::vector<std::string>& args, const CliOptions& options = {});

// The configuration path given by --config or -c anywhere in `args`, or "" (unknown flags are
// skipped and take the next argument as their value when it does not begin with "-").
std::string ConfigFlag(const std::vector<std::string>& args);

}  // namespace hx::setup::cli
