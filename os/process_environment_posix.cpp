/*
 * Changes the process environment with setenv and unsetenv, after refusing names that are empty or
 * hold "=".
 */
#include <cerrno>
#include <cstdlib>

#include "os/process_environment.h"

namespace hx::os {

hx::Status SetProcessVariable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos)
    return hx::Fail(hx::kInvalidArgument, "setenv: bad variable name \"" + name + "\"");
  // The 1 lets setenv overwrite; with 0 an existing variable would keep its old value and the call
  // would still succeed.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    return hx::Fail(hx::FromErrno(errno, "setenv " + name));
  return {};
}

hx::Status UnsetProcessVariable(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos)
    return hx::Fail(hx::kInvalidArgument, "unsetenv: bad variable name \"" + name + "\"");
  if (::unsetenv(name.c_str()) != 0) return hx::Fail(hx::FromErrno(errno, "unsetenv " + name));
  return {};
}

}  // namespace hx::os
