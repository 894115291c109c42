// os/process_environment.h: this process's own environment variables.
//
// SetProcessVariable sets (or replaces) a variable of this process, UnsetProcessVariable removes
// one, so that what the process
// reads later (getenv) and the programs it starts afterwards see the new value. It changes no
// machine-wide or user setting (that is the registry's Environment key).
//
// Windows: the process's environment block (which started programs inherit) and the C
// runtime's copy (getenv) both get the value. POSIX: setenv.
//
// Errors: kInvalidArgument for an empty name or one holding "="; the system's error otherwise.
// Thread-safety: the environment is process-wide; call it while no other thread reads it.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace hx::os {

hx::Status SetProcessVariable(const std::string& name, const std::string& value);
// Removes the variable from this process (no error when it is not set).
hx::Status UnsetProcessVariable(const std::string& name);

}  // namespace hx::os
