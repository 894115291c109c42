// setup/pkg/core/console.h: the console, the process's rights and the quiet setting.
//
//   SetupConsole         prepares standard output and error for escape sequences; when the
//                        console cannot show them, the printer writes plain text for the run
//   OwnsConsole          the console goes away when the program ends (started on its own)
//   IsElevatedContext    the process has administrator rights; false when the query fails
//   RequireElevatedUser  unless quiet: an empty line, the notice "Start on Admin mode", the hint
//                        "Some installation steps will require elevated permissions." and an
//                        empty line on standard output; tests nothing, ends nothing
//   SetSilent            the quiet setting: off at start; on switches the printer off and makes
//                        installers' standard output go to the null device
//
// Thread-safety: the quiet setting is process-wide; set it once before any action runs.
#pragma once

namespace hx::setup {

void SetupConsole();
bool OwnsConsole();
bool IsElevatedContext();
void RequireElevatedUser();
void SetSilent(bool silent);
bool IsSilent();
// Discards the console input waiting on standard input.
void FlushStdin();

}  // namespace hx::setup
