// os/process_launcher_win32.cpp: child programs on Windows. CreateProcessW starts the child
// suspended with exactly its three standard handles inheritable (a handle list), in a job object
// of its own: Kill ends the job, so whatever the child started ends with it, and with
// `end_with_parent` the job kills its processes when its last handle closes, which happens when
// this process ends, however it ends. The command line is built by WindowsCommandLine, so the
// child's C runtime reads back exactly the arguments given.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <mutex>

#include "os/process_launcher.h"
#include "os/win32_process.h"
#include "os/win32_util.h"
#include "os/windows_command_line.h"

namespace hx::os {
namespace {

constexpr UINT kKilledExitCode = 0xC000013A;  // what a console process ended by force reports

using win32::LaunchText;
using win32::NewJob;

hx::Result<std::wstring> Resolve(const std::string& program) {
  if (program.empty()) return hx::Fail(hx::kNotFound, "exec: no program given");
  const std::wstring wide = win32::NativePath(program);
  if (program.find_first_of("\\/:") != std::string::npos) {
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(win32::LastError("exec: \"" + program + "\""));
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      return hx::Fail(hx::kPermissionDenied, "exec: \"" + program + "\": is a directory");
    }
    return wide;
  }
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                  found.data(), nullptr);
    if (n == 0) {
      return hx::Fail(hx::kNotFound, "exec: \"" + program + "\": executable file not found in %PATH%");
    }
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// An inheritable copy of `h`, for the child's handle list.
hx::Result<win32::Handle> Inheritable(HANDLE h, const char* what) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(win32::LastError(what));
  }
  return win32::Handle(copy);
}

// A pipe whose write end the child inherits; the read end becomes a C runtime descriptor.
struct Pipe {
  win32::Handle read;
  win32::Handle write;
};
hx::Result<Pipe> MakePipe() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return std::unexpected(win32::LastError("CreatePipe"));
  Pipe p{win32::Handle(r), win32::Handle(w)};
  if (!::SetHandleInformation(p.write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(win32::LastError("SetHandleInformation"));
  }
  return p;
}

int ToDescriptor(win32::Handle h) {
  if (!h) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd >= 0) h.release();
  return fd;
}

class Win32Child final : public ChildProcess {
 public:
  Win32Child(win32::Handle process, win32::Handle job, DWORD pid, int out, int err, std::string text)
      : process_(std::move(process)), job_(std::move(job)), pid_(pid), out_(out), err_(err),
        text_(std::move(text)) {}
  ~Win32Child() override {
    if (out_ >= 0) ::_close(out_);
    if (err_ >= 0) ::_close(err_);
    Kill();
  }
  int Pid() const override { return static_cast<int>(pid_); }
  int TakeStdout() override { return std::exchange(out_, -1); }
  int TakeStderr() override { return std::exchange(err_, -1); }

  hx::Status Wait() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return std::unexpected(win32::LastError("wait " + text_));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      return std::unexpected(win32::LastError("wait " + text_));
    }
    if (code == 0) return {};
    {
      std::lock_guard lock(mu_);
      if (killed_ && code == kKilledExitCode) return hx::Fail(hx::kIO, "signal: Killed");
    }
    return hx::Fail(hx::kIO, "exit status " + std::to_string(code));
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
      // The child is gone; what it started still ends with the job.
      if (job_) ::TerminateJobObject(job_.get(), kKilledExitCode);
      return;
    }
    killed_ = true;
    if (!job_ || !::TerminateJobObject(job_.get(), kKilledExitCode)) {
      ::TerminateProcess(process_.get(), kKilledExitCode);
    }
  }
  std::string String() const override { return text_; }

 private:
  win32::Handle process_;
  win32::Handle job_;
  const DWORD pid_;
  int out_;
  int err_;
  const std::string text_;
  std::mutex mu_;
  bool killed_ = false;
};

class Win32Launcher final : public ProcessLauncher {
 public:
  hx::Result<std::unique_ptr<ChildProcess>> Launch(const LaunchOptions& o) override {
    if (auto st = Supported(o); !st) return std::unexpected(st.error());
    auto app = Resolve(o.program);
    if (!app) return std::unexpected(app.error());
    const std::wstring cmdline = win32::Wide(WindowsCommandLine(o.program, o.args));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win32::Handle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr));
    if (!in) return std::unexpected(win32::LastError("open NUL"));
    Pipe out, err;
    win32::Handle outCopy, errCopy;
    if (o.capture_stdout) {
      auto p = MakePipe();
      if (!p) return std::unexpected(p.error());
      out = std::move(*p);
    } else if (auto c = StdCopy(STD_OUTPUT_HANDLE); c) {
      outCopy = std::move(*c);
    }
    if (o.capture_stderr) {
      auto p = MakePipe();
      if (!p) return std::unexpected(p.error());
      err = std::move(*p);
    } else if (auto c = StdCopy(STD_ERROR_HANDLE); c) {
      errCopy = std::move(*c);
    }
    HANDLE childOut = out.write ? out.write.get() : outCopy.get();
    HANDLE childErr = err.write ? err.write.get() : errCopy.get();

    auto job = NewJob(o.end_with_parent);
    if (!job) return std::unexpected(job.error());

    std::vector<HANDLE> list{in.get()};
    for (HANDLE h : {childOut, childErr}) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) list.push_back(h);
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::uint8_t> attrBuf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
      return std::unexpected(win32::LastError("InitializeProcThreadAttributeList"));
    }
    struct Cleanup {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~Cleanup() { ::DeleteProcThreadAttributeList(a); }
    } cleanup{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                     list.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(win32::LastError("UpdateProcThreadAttribute"));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = childOut;
    si.StartupInfo.hStdError = childErr;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    std::wstring line = cmdline;
    if (!::CreateProcessW(app->c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &si.StartupInfo, &pi)) {
      return std::unexpected(win32::LastError("exec: \"" + o.program + "\""));
    }
    win32::Handle process(pi.hProcess);
    win32::Handle thread(pi.hThread);
    if (!::AssignProcessToJobObject(job->get(), process.get())) {
      auto e = win32::LastError("AssignProcessToJobObject");
      ::TerminateProcess(process.get(), kKilledExitCode);
      return std::unexpected(e);
    }
    ::ResumeThread(thread.get());
    return std::unique_ptr<ChildProcess>(new Win32Child(std::move(process), std::move(*job), pi.dwProcessId,
                                                        ToDescriptor(std::move(out.read)),
                                                        ToDescriptor(std::move(err.read)), LaunchText(o)));
  }

 private:
  // What this launcher does not do yet is refused, never ignored.
  static hx::Status Supported(const LaunchOptions& o) {
    using Kind = StdStream::Kind;
    const bool streams = o.stdin_stream.kind != Kind::kDefault ||
                         o.stdout_stream.kind != Kind::kDefault ||
                         o.stderr_stream.kind != Kind::kDefault;
    if (streams || o.detached || !o.working_folder.empty() || !o.env.empty()) {
      return hx::Fail(hx::kInvalidArgument,
                      "exec: \"" + o.program +
                          "\": chosen streams, a working folder, an environment or a detached start "
                          "are not available on Windows yet");
    }
    return {};
  }

  static hx::Result<win32::Handle> StdCopy(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return win32::Handle();
    return Inheritable(h, "DuplicateHandle");
  }
};

}  // namespace

namespace win32 {

hx::Result<std::wstring> ResolveProgram(const std::string& program) { return Resolve(program); }

hx::Result<Handle> NewJob(bool killOnClose) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(win32::LastError("CreateJobObjectW"));
  if (killOnClose) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      return std::unexpected(win32::LastError("SetInformationJobObject"));
    }
  }
  return job;
}

std::unique_ptr<ChildProcess> AdoptChild(Handle process, Handle job, DWORD pid, std::string text) {
  return std::unique_ptr<ChildProcess>(
      new Win32Child(std::move(process), std::move(job), pid, -1, -1, std::move(text)));
}

std::string LaunchText(const LaunchOptions& o) {
  std::string text = o.program;
  for (const auto& a : o.args) text += " " + a;
  return text;
}

}  // namespace win32

ProcessLauncher& DefaultProcessLauncher() {
  static Win32Launcher launcher;
  return launcher;
}

}  // namespace hx::os
