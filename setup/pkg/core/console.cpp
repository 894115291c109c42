/*
 * Readies the process's console and holds the process-wide quiet flag. Each console query goes to
 * the SystemInfo that System() gives at that moment, while notices go through the default Printer.
 * SetSilent changes the flag and that printer together, so the two agree.
 */
#include "setup/pkg/core/console.h"

#include <atomic>

#include "os/system_info.h"
#include "setup/pkg/core/printer.h"
#include "setup/pkg/core/system.h"

namespace hx::setup {
namespace {

std::atomic<bool> silent{false};

}  // namespace

ConsoleSetup::~ConsoleSetup() {
  if (system_ != nullptr) system_->SetConsoleOutputCodePage(earlierPage_);
}

ConsoleSetup SetupConsole() {
  hx::os::SystemInfo& system = *System().system;
  if (!system.SetupConsole()) Printer::Default().SetStyled(false);
  const unsigned earlier = system.ConsoleOutputCodePage();
  // Page 0, a page already at UTF-8 and a refused switch all give an empty ConsoleSetup, whose
  // destructor then changes nothing. From 850 the switch is made and 850 is remembered for the
  // end.
  if (earlier == 0 || earlier == hx::os::kUtf8CodePage ||
      !system.SetConsoleOutputCodePage(hx::os::kUtf8CodePage)) {
    return {};
  }
  return ConsoleSetup(system, earlier);
}

bool OwnsConsole() { return System().system->OwnsConsole(); }

bool IsElevatedContext() { return System().system->IsElevated(); }

void RequireElevatedUser() {
  if (IsSilent()) return;
  Printer& printer = Printer::Default();
  printer.Line("");
  printer.Prefixed("!", style::kBoldWhiteOnYellow, "Start on Admin mode", style::kBoldYellow);
  printer.Line("Some installation steps will require elevated permissions.", style::kGrey);
  printer.Line("");
}

void SetSilent(bool on) {
  silent = on;
  Printer::Default().SetEnabled(!on);
}

bool IsSilent() { return silent; }

void FlushStdin() { System().system->FlushStdin(); }

}  // namespace hx::setup
