// os/testing/nssm_stand_in.h: a stand-in of the nssm service wrapper, for tests.
//
// PlaceNssmStandIn writes an executable script at `path` over the test tool hx-os-tool (services
// and registry of the state folder in HX_OS_STATE_DIR) that answers
//   install <service> <program> [<arguments>]  registers the service with its own path as command
//                                              line and records Application (and AppParameters)
//   set <service> <setting> <value>            records a setting (AppDirectory, AppStdout,
//                                              AppStderr, DisplayName, Start, ...)
//   get <service> <setting>                    prints it
//   remove <service> confirm                   deletes the service
// under the service's key "...\Services\<service>\Parameters", exit code 3 when the service is
// missing, 2 for a bad command line; and, run without arguments as a service's program, runs
// Application with AppParameters in AppDirectory, standard output and error appended to
// AppStdout and AppStderr when set (paths in either form: backslashes become "/").
//
// Thread-safety: any thread.
#pragma once

#include <string>

namespace hx::os::testing {

// Writes the stand-in to `path` (made executable) and returns `path`.
std::string PlaceNssmStandIn(const std::string& path);

}  // namespace hx::os::testing
