// os/user_launcher_win32.cpp: a program started under another Windows account with
// CreateProcessWithLogonW: the account's profile loaded (LOGON_WITH_PROFILE), its environment
// built from that profile, the working folder asked for (else this process's), this process's
// standard handles and a hidden window. The child joins a job object of its own once started,
// as ProcessLauncher's children do. Added environment entries are refused for now. The
// password's wide copy is wiped after the call and is never put in a text.
#include <windows.h>

#include "os/user_launcher.h"
#include "os/win32_process.h"
#include "os/windows_command_line.h"

namespace hx::os {
hx::Result<std::unique_ptr<ChildProcess>> LaunchAsUser(const LaunchOptions& options,
                                                       const UserCredentials& credentials) {
  if (auto st = CheckAsUserTexts(options, credentials); !st) return std::unexpected(st.error());
  if (!options.env.empty()) {
    return hx::Fail(hx::kInvalidArgument, AsUserText(options, credentials) +
                                              ": added environment entries are not available on "
                                              "Windows yet (the child gets its profile's)");
  }
  std::wstring folder;
  if (!options.working_folder.empty()) {
    folder = win32::NativePath(options.working_folder);
    const DWORD attrs = ::GetFileAttributesW(folder.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return hx::Fail(hx::kNotFound, AsUserText(options, credentials) + ": no working folder " +
                                         options.working_folder);
    }
  }
  auto app = win32::ResolveProgram(options.program);
  if (!app) return std::unexpected(app.error());
  std::wstring line = win32::Wide(WindowsCommandLine(options.program, options.args));
  const std::wstring user = win32::Wide(credentials.username);
  const std::wstring domain = win32::Wide(credentials.domain);
  std::wstring password = win32::Wide(credentials.password);

  auto job = win32::NewJob(options.end_with_parent);
  if (!job) return std::unexpected(job.error());

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessWithLogonW(user.c_str(), domain.empty() ? nullptr : domain.c_str(),
                                            password.c_str(), LOGON_WITH_PROFILE, app->c_str(),
                                            line.data(), 0, nullptr,
                                            folder.empty() ? nullptr : folder.c_str(), &si, &pi);
  const DWORD err = ::GetLastError();
  ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
  if (!ok) return std::unexpected(win32::FromWin32(err, "CreateProcessWithLogonW"));

  win32::Handle process(pi.hProcess);
  win32::Handle thread(pi.hThread);
  // Started without creation flags, so it joins the job running; what it starts from then on
  // is in the job too.
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    auto e = win32::LastError("AssignProcessToJobObject");
    ::TerminateProcess(process.get(), 1);
    return std::unexpected(e);
  }
  return win32::AdoptChild(std::move(process), std::move(*job), pi.dwProcessId, win32::LaunchText(options));
}

}  // namespace hx::os
