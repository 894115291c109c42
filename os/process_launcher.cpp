// os/process_launcher.cpp: the parts of the launcher that are the same on every platform.
#include "os/process_launcher.h"

#include "os/program_names.h"
#include "os/windows_command_line.h"

namespace hx::os {

LaunchOptions CommandLineOptions(std::string_view windows_command_line) {
  LaunchOptions options;
  auto words = ParseWindowsCommandLine(windows_command_line);
  options.program = NativeProgramPath(words.front());
  options.args.assign(words.begin() + 1, words.end());
  return options;
}

}  // namespace hx::os
