// os/testing/hx-os-tool/os_tool.h: the test tool that drives the services and the registry of
// the state folder named by its environment (HX_OS_STATE_DIR).
//
//   hx-os-tool services create [--display <text>] [--start auto|demand] <name> <command line>
//   hx-os-tool services delete|start|stop|state <name>
//   hx-os-tool registry set [--view 32|64] [--type REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ|REG_DWORD]
//                           <key> <value name> [<data>...]
//   hx-os-tool registry read [--view 32|64] <key> <value name>
//
// Fixtures build stand-ins of outside programs from it as short scripts (a service wrapper, an
// installer that registers its service). `state` prints the state's name ("running"); `read`
// prints the value's text, a list one entry per line, a number in decimal. `set` creates the key
// when it is missing; a REG_MULTI_SZ takes each data argument as one entry, the other types
// exactly one. The value name "" is the default value. After "--" no argument is an option.
//
// Exit codes: 0 done, 1 the operation failed (the error on standard error), 2 a bad command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace hx::os::testing {

// Runs the tool with `args` (without the program name), writing to `out` and `err`.
int RunOsTool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace hx::os::testing
