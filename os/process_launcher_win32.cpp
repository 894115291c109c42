// os/process_launcher_win32.cpp: child programs on Windows. CreateProcessW starts the child
// suspended with exactly its three standard handles inheritable (a handle list), in a job object
// of its own: Kill ends the job, so whatever the child started ends with it, and with
// `end_with_parent` the job kills its processes when its last handle closes, which happens when
// this process ends, however it ends. The command line is built by WindowsCommandLine, so the
// child's C runtime reads back exactly the arguments given. Each standard stream is the null
// device, this process's own, one end of a new pipe or a copy of the caller's descriptor's handle.
// A detached child is in no job and in a process group of its own, without a console (or, with
// `hidden_console`, with a console of its own that has no window): nothing of this process ends
// it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <optional>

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

// The handle a child gets for one standard stream (`child`, null for none), the handle made for
// it (closed once the child has started), and the pipe end this process keeps.
struct ChildStream {
  win32::Handle made;
  HANDLE child = nullptr;
  win32::Handle kept;
};

hx::Result<ChildStream> NullStream(bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::Handle nul(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                  nullptr));
  if (!nul) return std::unexpected(win32::LastError("open NUL"));
  HANDLE child = nul.get();
  return ChildStream{std::move(nul), child, {}};
}

// A pipe: the child gets its read end for input, its write end for output.
hx::Result<ChildStream> PipeStream(bool input) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return std::unexpected(win32::LastError("CreatePipe"));
  win32::Handle read(r), write(w);
  win32::Handle& child = input ? read : write;
  if (!::SetHandleInformation(child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(win32::LastError("SetHandleInformation"));
  }
  HANDLE h = child.get();
  return input ? ChildStream{std::move(read), h, std::move(write)}
               : ChildStream{std::move(write), h, std::move(read)};
}

hx::Result<ChildStream> CopyStream(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return ChildStream{};  // nothing to give
  auto copy = Inheritable(h, "DuplicateHandle");
  if (!copy) return std::unexpected(copy.error());
  HANDLE child = copy->get();
  return ChildStream{std::move(*copy), child, {}};
}

// The child's stream `which` (STD_INPUT_HANDLE, ...) as `s` chooses; `capture` is how a default
// output goes. A stream that follows standard output is the caller's to set.
hx::Result<ChildStream> StreamFor(const StdStream& s, DWORD which, bool capture) {
  using Kind = StdStream::Kind;
  const bool input = which == STD_INPUT_HANDLE;
  Kind kind = s.kind;
  if (kind == Kind::kDefault) kind = input ? Kind::kNull : (capture ? Kind::kPipe : Kind::kInherit);
  switch (kind) {
    case Kind::kNull:
      return NullStream(!input);
    case Kind::kInherit:
      return CopyStream(::GetStdHandle(which));
    case Kind::kPipe:
      return PipeStream(input);
    case Kind::kFd: {
      const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(s.fd));
      if (h == INVALID_HANDLE_VALUE)
        return hx::Fail(hx::kInvalidArgument, "descriptor " + std::to_string(s.fd) + ": not open");
      return CopyStream(h);
    }
    case Kind::kHandle: {
      const auto h = reinterpret_cast<HANDLE>(s.handle);
      if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return hx::Fail(hx::kInvalidArgument, "a standard stream's handle is not open");
      return CopyStream(h);
    }
    default:
      return ChildStream{};
  }
}

int ToDescriptor(win32::Handle h, int flags) {
  if (!h) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags | _O_BINARY);
  if (fd >= 0) h.release();
  return fd;
}

// This process's environment with `add` set on top (names without regard to case), as the
// sorted block CreateProcessW takes.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  // Names such as "=C:" begin with "=": the name ends at the first "=" after the first character.
  const auto name_of = [](const std::wstring& e) { return std::wstring_view(e).substr(0, e.find(L'=', 1)); };
  const auto same = [](std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE);
  };
  for (const auto& [name, value] : add) {
    const std::wstring wname = win32::Wide(name);
    std::erase_if(entries, [&](const std::wstring& e) { return same(name_of(e), wname) == CSTR_EQUAL; });
    entries.push_back(wname + L"=" + win32::Wide(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return same(name_of(a), name_of(b)) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) out += e + L'\0';
  out += L'\0';
  return out;
}

class Win32Child final : public ChildProcess {
 public:
  Win32Child(win32::Handle process, win32::Handle job, DWORD pid, int in, int out, int err,
             bool detached, std::string text)
      : process_(std::move(process)), job_(std::move(job)), pid_(pid), in_(in), out_(out),
        err_(err), detached_(detached), text_(std::move(text)) {}
  ~Win32Child() override {
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::_close(fd);
    }
    if (!detached_) Kill();
  }
  int Pid() const override { return static_cast<int>(pid_); }
  int TakeStdin() override { return std::exchange(in_, -1); }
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
    {
      std::lock_guard lock(mu_);
      if (killed_ && code == kKilledExitCode) return hx::Fail(hx::kIO, "signal: Killed");
      exit_code_ = static_cast<int>(code);
    }
    if (code == 0) return {};
    return hx::Fail(hx::kIO, "exit status " + std::to_string(code));
  }
  std::optional<int> ExitCode() const override {
    std::lock_guard lock(mu_);
    return exit_code_;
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
  int in_;
  int out_;
  int err_;
  const bool detached_;
  const std::string text_;
  mutable std::mutex mu_;
  bool killed_ = false;
  std::optional<int> exit_code_;  // once Wait() has seen the child exit (not killed)
};

class Win32Launcher final : public ProcessLauncher {
 public:
  hx::Result<std::unique_ptr<ChildProcess>> Launch(const LaunchOptions& o) override {
    if (auto st = Valid(o); !st) return std::unexpected(st.error());
    auto app = Resolve(o.program);
    if (!app) return std::unexpected(app.error());
    std::wstring folder;
    if (!o.working_folder.empty()) {
      folder = win32::NativePath(o.working_folder);
      const DWORD attrs = ::GetFileAttributesW(folder.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return hx::Fail(hx::kNotFound, "exec: \"" + o.program + "\": working folder \"" +
                                           o.working_folder + "\" not found");
    }
    const std::wstring cmdline = win32::Wide(WindowsCommandLine(o.program, o.args));

    auto in = StreamFor(o.stdin_stream, STD_INPUT_HANDLE, false);
    if (!in) return std::unexpected(in.error());
    auto out = StreamFor(o.stdout_stream, STD_OUTPUT_HANDLE, o.capture_stdout);
    if (!out) return std::unexpected(out.error());
    auto err = o.stderr_stream.kind == StdStream::Kind::kStdout
                   ? hx::Result<ChildStream>(ChildStream{{}, out->child, {}})
                   : StreamFor(o.stderr_stream, STD_ERROR_HANDLE, o.capture_stderr);
    if (!err) return std::unexpected(err.error());

    win32::Handle job;
    if (!o.detached) {
      auto made = NewJob(o.end_with_parent);
      if (!made) return std::unexpected(made.error());
      job = std::move(*made);
    }

    // Exactly the standard handles are inherited, each once.
    std::vector<HANDLE> list;
    for (HANDLE h : {in->child, out->child, err->child}) {
      if (h != nullptr && std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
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
    if (!list.empty() &&
        !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                     list.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(win32::LastError("UpdateProcThreadAttribute"));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags =
        STARTF_USESTDHANDLES | (o.hidden_console ? DWORD{STARTF_FORCEOFFFEEDBACK} : DWORD{0});
    si.StartupInfo.hStdInput = in->child;
    si.StartupInfo.hStdOutput = out->child;
    si.StartupInfo.hStdError = err->child;
    si.lpAttributeList = attrs;
    std::wstring env = o.env.empty() ? std::wstring() : EnvironmentBlock(o.env);
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (o.detached) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
    // The system ignores CREATE_NO_WINDOW beside DETACHED_PROCESS.
    if (o.hidden_console) {
      flags |= CREATE_NO_WINDOW;
    } else if (o.detached) {
      flags |= DETACHED_PROCESS;
    }
    PROCESS_INFORMATION pi{};
    const auto start = [&](DWORD f) {
      std::wstring line = cmdline;
      return ::CreateProcessW(app->c_str(), line.data(), nullptr, nullptr, !list.empty(), f,
                              env.empty() ? nullptr : env.data(),
                              folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi);
    };
    bool started = start(flags);
    // A job of this process's that allows no breakaway keeps the child in it.
    if (!started && o.detached && ::GetLastError() == ERROR_ACCESS_DENIED)
      started = start(flags & ~DWORD{CREATE_BREAKAWAY_FROM_JOB});
    if (!started) return std::unexpected(win32::LastError("exec: \"" + o.program + "\""));
    win32::Handle process(pi.hProcess);
    win32::Handle thread(pi.hThread);
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) {
      auto e = win32::LastError("AssignProcessToJobObject");
      ::TerminateProcess(process.get(), kKilledExitCode);
      return std::unexpected(e);
    }
    ::ResumeThread(thread.get());
    const bool err_in_out = o.stderr_stream.kind == StdStream::Kind::kStdout;
    return std::unique_ptr<ChildProcess>(new Win32Child(
        std::move(process), std::move(job), pi.dwProcessId,
        ToDescriptor(std::move(in->kept), _O_WRONLY), ToDescriptor(std::move(out->kept), _O_RDONLY),
        err_in_out ? -1 : ToDescriptor(std::move(err->kept), _O_RDONLY), o.detached,
        LaunchText(o)));
  }

 private:
  // Options that do not fit together.
  static hx::Status Valid(const LaunchOptions& o) {
    using Kind = StdStream::Kind;
    for (const StdStream* s : {&o.stdin_stream, &o.stdout_stream, &o.stderr_stream}) {
      if (s->kind == Kind::kFd && s->fd < 0)
        return hx::Fail(hx::kInvalidArgument,
                        "exec: \"" + o.program + "\": descriptor " + std::to_string(s->fd));
    }
    if (o.stdin_stream.kind == Kind::kStdout || o.stdout_stream.kind == Kind::kStdout)
      return hx::Fail(hx::kInvalidArgument, "exec: \"" + o.program +
                                                "\": only standard error can go where standard "
                                                "output goes");
    return {};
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
      new Win32Child(std::move(process), std::move(job), pid, -1, -1, -1, false, std::move(text)));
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
