#include "setup/pkg/core/console.h"

#include <atomic>

#include "setup/pkg/core/printer.h"
#include "setup/pkg/core/system.h"

namespace hx::setup {
namespace {

std::atomic<bool> silent{false};

}  // namespace

void SetupConsole() {
  if (!System().system->SetupConsole()) Printer::Default().SetStyled(false);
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
