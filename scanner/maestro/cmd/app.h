// scanner/maestro/cmd/app.h: the maestro program.
//
//   maestro start [-i <id>] [-p <report port>] [-c <config>]   (also -id, -port, -config)
//   maestro config-ref
//
// Exit codes: 0 after a stop signal or a clean end of the node's leadership term; 1 when an
// error ends it (its text on standard error, or in the log once the log is open); 2 when the
// node cannot be built.
#pragma once

#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "scanner/config/cli.h"
#include "scanner/config/config.h"

namespace hx::scanner::maestro::cmd {

// "v0.2.0-<short revision>".
using config::VersionText;

// What the start action read from its command line.
struct StartArgs {
  std::string id;
  std::string port;
  std::string configPath = "./maestro-config.yaml";
};

// The command line with single-dash long options ("-config") turned into their double-dash form.
std::vector<std::string> NormalizeArgs(const std::vector<std::string>& args);

// The program: parses the command line, runs the chosen command, returns the exit code.
int Main(int argc, char** argv);

// The start action after the configuration was read: builds the node from `cfg` and runs it on
// `ctx` until it ends. Sets `exitCode`.
hx::Status Start(const hx::Context& ctx, config::Config cfg, const StartArgs& args, int& exitCode);

}  // namespace hx::scanner::maestro::cmd
