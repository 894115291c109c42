/*
 * Keeps three copies of a variable in step: the process's environment block, then the C runtime's
 * wide copy and its ANSI one. Both functions check the name, convert it to UTF-16 and change the
 * block first, so a failure there returns before the runtime's copies are touched. A failure in
 * the runtime calls leaves the block already changed.
 */
#include <windows.h>

#include <cstdlib>

#include "os/process_environment.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

// Converts in two calls, the first for the size and the second to fill the string. The length is
// passed explicitly, so no terminator is counted. Empty or failed input gives an empty string.
std::string Ansi(const std::wstring& wide) {
  const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
  return out;
}

}  // namespace

hx::Status SetProcessVariable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos)
    return hx::Fail(hx::kInvalidArgument, "SetEnvironmentVariableW: bad variable name \"" + name +
                                              "\"");
  const std::wstring wide_name = win32::Wide(name);
  const std::wstring wide_value = win32::Wide(value);
  if (!::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str()))
    return hx::Fail(win32::LastError("SetEnvironmentVariableW " + name));
  // The C runtime keeps copies of its own: wide (_wgetenv) and in the ANSI code page (getenv).
  if (::_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0 ||
      ::_putenv_s(Ansi(wide_name).c_str(), Ansi(wide_value).c_str()) != 0)
    return hx::Fail(hx::kIO, "_putenv_s " + name + ": failed");
  return {};
}

hx::Status UnsetProcessVariable(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos)
    return hx::Fail(hx::kInvalidArgument, "SetEnvironmentVariableW: bad variable name \"" + name +
                                              "\"");
  const std::wstring wide_name = win32::Wide(name);
  // A null value deletes the variable. One missing from the block is no error, and the code goes
  // on to clear the runtime's copies.
  if (!::SetEnvironmentVariableW(wide_name.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    return hx::Fail(win32::LastError("SetEnvironmentVariableW " + name));
  // An empty value removes it from the C runtime's copies.
  if (::_wputenv_s(wide_name.c_str(), L"") != 0 || ::_putenv_s(Ansi(wide_name).c_str(), "") != 0)
    return hx::Fail(hx::kIO, "_putenv_s " + name + ": failed");
  return {};
}

}  // namespace hx::os
