// setup/pkg/core/console.h: the console, the process's rights and the quiet setting.
//
//   SetupConsole         prepares standard output and error for escape sequences; when the
//                        console cannot show them, the printer writes plain text for the run.
//                        It also makes the console show the output as UTF-8 (what the tools
//                        write) until the ConsoleSetup it returns ends, which gives the console
//                        its earlier output code page back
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

namespace hx::os {
class SystemInfo;
}  // namespace hx::os

namespace hx::setup {

// Gives the console back the output code page it had before SetupConsole, at its end.
class [[nodiscard]] ConsoleSetup {
 public:
  ConsoleSetup() = default;
  ConsoleSetup(hx::os::SystemInfo& system, unsigned earlierPage)
      : system_(&system), earlierPage_(earlierPage) {}
  ConsoleSetup(ConsoleSetup&& other) noexcept
      : system_(other.system_), earlierPage_(other.earlierPage_) {
    other.system_ = nullptr;
  }
  ConsoleSetup& operator=(ConsoleSetup&&) = delete;
  ~ConsoleSetup();

 private:
  hx::os::SystemInfo* system_ = nullptr;  // null: nothing to give back
  unsigned earlierPage_ = 0;
};

ConsoleSetup SetupConsole();
bool OwnsConsole();
bool IsElevatedContext();
void RequireElevatedUser();
void SetSilent(bool silent);
bool IsSilent();
// Discards the console input waiting on standard input.
void FlushStdin();

}  // namespace hx::setup
