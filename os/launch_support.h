// os/launch_support.h: pieces that the process launchers of this platform share (internal to
// os/; callers use process_launcher.h and user_launcher.h).
#pragma once

#include <string>
#include <vector>

#include "os/process_launcher.h"
#include "pkg/errors/error.h"

namespace hx::os::internal {

// The file that `program` names: itself when it holds a '/', else the first executable regular
// file of that name in PATH. kNotFound when there is none.
hx::Result<std::string> ResolveProgram(const std::string& program);

// This process's environment with `options.env` set on top, as NAME=value texts.
std::vector<std::string> ChildEnvironment(const LaunchOptions& options);

// Pointers to the texts, ending with a null pointer, as exec takes them.
std::vector<char*> ExecVector(std::vector<std::string>& texts);

// The program and its arguments joined by blanks.
std::string LaunchText(const LaunchOptions& options);

}  // namespace hx::os::internal
