// os/win32_process.h: what the two Win32 launchers share (process_launcher_win32.cpp and
// user_launcher_win32.cpp; Windows builds only).
#pragma once

#ifdef _WIN32

#include <memory>
#include <string>

#include "os/process_launcher.h"
#include "os/win32_util.h"

namespace hx::os::win32 {

// The program's full path: as given when it holds a separator, else looked up in PATH (".exe"
// added when it has no extension). kNotFound when there is none.
hx::Result<std::wstring> ResolveProgram(const std::string& program);
// A job object for one child and what it starts; with `killOnClose` its processes end when the
// job's last handle closes (at the latest when this process ends).
hx::Result<Handle> NewJob(bool killOnClose);
// A ChildProcess over a started process and its job, without captured streams.
std::unique_ptr<ChildProcess> AdoptChild(Handle process, Handle job, DWORD pid, std::string text);
// The program and its arguments joined by blanks.
std::string LaunchText(const LaunchOptions& options);

}  // namespace hx::os::win32

#endif  // _WIN32
