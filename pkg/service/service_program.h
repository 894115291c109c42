// pkg/service/service_program.h: a command-line program that is a Windows service as well.
//
// RunServiceProgram runs `program` (the program's entry on a char command line) on the process's
// own command line, in UTF-8:
// - as the Windows service, when the service control manager started the process (the command
//   line is then the one the service was registered with, such as "start -config
//   maestro-config.yaml"): the program folder becomes the current one first, so that relative
//   paths of the command line name files beside the program; the manager's stop and shut-down
//   controls reach the program as SIGTERM (pkg/context/signals.h), and the service ends with the
//   program's exit code when it returns, or when the program ends the process through
//   EndProcess. POCO Util's ServerApplication starts the service and answers the manager, as for
//   hxntfs and hxsched;
// - in the console otherwise, where the program gets the console's events as its signals.
//
// `/registerService` registers the program as the service `name` (own process, local system
// account), its command line the program's path followed by the other arguments, with
// `/displayName=<text>`, `/description=<text>` and `/startup=automatic|manual` (on demand when
// not given); `/unregisterService` removes the service. Both print what they did, or why they
// failed (exit code 1), and end without running the program.
//
// POSIX has no such manager: the POSIX programs call their entry directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hx::service {

using ProgramMain = int (*)(int argc, char** argv);

#ifdef _WIN32
int RunServiceProgram(int argc, wchar_t** argv, std::string_view name, ProgramMain program);

// For a POCO ServerApplication that runs as the service itself (hxntfs, hxsched): call from its
// initialize() when "application.runAsService" is set. The manager's stop and shut-down are then
// reported "stop pending" before the program's termination is requested, not after (POCO's own
// handler's order, by which a program that ends at once could be left stopping for good), and
// StopControlsEnded, called when the program's main has returned, keeps a late control from
// reporting anything after that.
void TakeOverStopControls();
void StopControlsEnded();
#endif

// Ends the process at once with `code` (std::_Exit), for a program that stops that way; in the
// service it first tells the manager that the service has stopped with that code (the manager
// would otherwise keep a service whose process has gone as stopping).
[[noreturn]] void EndProcess(int code);

// What the command line asks of the service switches: the switches taken out, the program's own
// arguments left in `args` (argv[0] first). Portable, for the tests.
struct ServiceSwitches {
  bool registerService = false;
  bool unregisterService = false;
  std::string displayName;
  std::string description;
  std::string startup;  // "", "automatic" or "manual" ("auto" accepted)
  std::vector<std::string> args;
  std::string error;    // the first switch that could not be read
};
ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& argv);

}  // namespace hx::service
