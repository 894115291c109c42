// pkg/log/init.h: opening a program's log.
#pragma once

#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"

namespace hx::log {

// The logger's settings (the `log` keys of the programs' configuration).
struct Config {
  std::string Level;     // "debug", "info", "warn" or "error"; anything else is info
  bool Stdout = false;   // also write every record to standard output
  std::string Path;      // directory of the log file, relative to the working directory
  std::string Filename;  // last part of the file name
};

// The log file's path: the absolute form of `config.Path`, "/", `version`, "__" and
// `config.Filename`. Fails when the working directory cannot be read.
Result<std::string> LogFilePath(std::string_view version, const Config& config);

// Opens the log: records at config.Level and above go to the rotating file at LogFilePath()
// (rotated at 64 MB) and, with config.Stdout, then to standard output. The logger becomes the
// process's default logger. A listener then waits for the first of: the end of `ctx`, a hang-up,
// an interrupt or a terminate signal; it rotates the file once and ends (later signals do not
// rotate again). While it waits, those signals do not end the process by their default action.
Result<Logger> InitLogger(const Context& ctx, std::string_view version, const Config& config);

// Sets every log that InitLogger opened aside now, unless its listener already has, and waits
// until that is done: for a program that ends its process at once (std::_Exit) on a stop signal,
// where the listener woken by the same signal could be cut short. Later records start new files;
// signals no longer rotate them.
void SetAsideLogs();

}  // namespace hx::log
