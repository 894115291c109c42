#include <cstdlib>

#include "os/interrupt_watch.h"
#include "setup/cmd/tui/curses_forms.h"
#include "setup/cmd/tui/tui.h"
#include "setup/pkg/core/config.h"
#include "setup/pkg/core/console.h"
#include "setup/pkg/core/go_flags.h"
#include "setup/pkg/core/system.h"

namespace hx::setup::tui {
namespace {

// Ends the process with exit code 0 at the first interrupt or termination signal, whatever the
// program is doing.
void StartSignalWatcher() {
  os::WatchInterrupts([] {
    RestoreTerminal();
    std::_Exit(0);
  });
}

// Ends with `code`, first waiting for Enter when the console would close with the program.
int exitCode(int code) {
  if (OwnsConsole()) waitForInput("Press Enter to exit...", stdout, stdin);
  return code;
}

}  // namespace

int RunTui(const std::vector<std::string>& args, FormRunner& forms) {
  std::string config;
  GoFlags flags("hx-setup-tui");
  flags.String("config", &config, "path to config file (default: config.yaml next to the executable)");
  flags.String("c", &config, "alias for path to config file");
  switch (flags.Parse(args)) {
    case GoFlags::Outcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case GoFlags::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.Error().c_str(), flags.Usage().c_str());
      return 2;
    case GoFlags::Outcome::kParsed:
      break;
  }
  const ConsoleSetup console = SetupConsole();
  if (config.empty()) config = DefaultConfigPath(*System().system);
  if (!IsElevatedContext()) {
    RequireElevatedUser();
    return exitCode(1);
  }
  StartSignalWatcher();
  auto result = runInteractive(config, forms, TuiIo{});
  if (result) return *result;
  if (hx::is(result.error(), kUserAborted) || hx::is(result.error(), kInterrupted)) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", result.error().message().c_str());
  return exitCode(1);
}

}  // namespace hx::setup::tui
