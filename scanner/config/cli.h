// scanner/config/cli.h: what the scanner programs (networker, maestro) share of their command
// lines: their version, how an error that ends a program is printed, and the handling of help, version,
// argument errors, "config-ref" and a missing subcommand.
//
//   CLI::App app{description, name};
//   auto* ref = app.add_subcommand("config-ref", "prints configuration references");
//   auto* run = app.add_subcommand("run", "...");
//   if (auto done = config::HandleCommandLine(app, *ref, {argv + 1, argv + argc}))
//     return *done;
//   ... the action ...
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "pkg/log/stamped.h"

namespace CLI {
class App;
}  // namespace CLI

namespace hx::scanner::config {

// The release ("v0.2.0") and the version the programs print and report: release-commit
// ("v0.2.0-1a2b3c4").
std::string ReleaseText();
std::string VersionText();

// "YYYY/MM/DD HH:MM:SS <text>" in local time, as the programs write errors to standard error.
using hx::log::StampedLine;

// Parses `args` (what follows the program's name) into `app`, whose subcommands are `configRef`
// and the action. Returns the exit code when the program ends here: help or version asked (as
// CLI11 prints and answers them), an argument error (its text stamped on `err`, 1), config-ref
// (the configuration reference on `out`, 0; or its error stamped on `err`, 1), no subcommand (the
// help on `out`, 0). Nothing: the action was asked for.
std::optional<int> HandleCommandLine(CLI::App& app, const CLI::App& configRef,
                                     const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);
std::optional<int> HandleCommandLine(CLI::App& app, const CLI::App& configRef,
                                     const std::vector<std::string>& args);

}  // namespace hx::scanner::config
