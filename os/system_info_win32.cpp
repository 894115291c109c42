// os/system_info_win32.cpp: what Windows says about this program, its user, its machine and its
// console: the module file name, the working folder, the shell's special folders by CSIDL, the
// computer's DNS host name, the account names (the thread's and the process token's), the user's
// default locale, the ANSI and OEM code pages, the critical-error mode, the token's elevation and
// the console's process list.
#include <windows.h>
// After windows.h, which they need.
#include <shlobj.h>

#include <vector>

#include "os/system_info.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

// Stops at 3 characters so that a drive root such as "C:\" keeps its separator; "C:\Tools\"
// becomes "C:\Tools".
std::string WithoutTrailingSeparator(std::string p) {
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

// The name of the token's user, "DOMAIN\name" form not used: the account name alone.
hx::Result<std::string> TokenAccount(HANDLE token, const char* what) {
  // The first call has no buffer and is expected to fail; it only reports the size needed. A size
  // still at 0 means that even this did not work, and the condition below turns it into an error.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buf(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return std::unexpected(win32::LastError(what));
  }
  // The record's Sid points into buf as well, so buf has to live until the account lookup is done.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  // The lookup fills in the domain along with the name, so it needs room for both; the domain is
  // then dropped.
  DWORD domainLen = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, user->User.Sid, name, &nameLen, domain, &domainLen, &use)) {
    return std::unexpected(win32::LastError(what));
  }
  return win32::Utf8(std::wstring_view(name, nameLen));
}

// Keeps no state of its own: each call asks Windows again. Text comes from the wide-character
// functions and leaves as UTF-8.
class Win32SystemInfo final : public SystemInfo {
 public:
  hx::Result<std::string> ProgramFile() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return std::unexpected(win32::LastError("program file"));
      // A path that does not fit is cut and the count equals the buffer size, so only a smaller
      // count proves it whole. Otherwise the buffer doubles, from 260 to 520 characters and so on.
      if (n < buf.size()) return win32::Utf8(std::wstring_view(buf.data(), n));
      buf.resize(buf.size() * 2);
    }
  }

  hx::Result<std::string> ProgramFolder() override {
    auto file = ProgramFile();
    if (!file) return file;
    const auto at = file->find_last_of("\\/");
    // The separator is kept in the cut and then trimmed, so "C:\app.exe" gives "C:\" and not "C:",
    // which would mean the current folder on that drive. A path with no separator gives ".".
    return WithoutTrailingSeparator(at == std::string::npos ? "." : file->substr(0, at + 1));
  }

  hx::Result<std::string> WorkingFolder() override {
    // Asked with no buffer, the call returns the size including the closing NUL; on success the
    // second call returns the length without it. So got must be below n, and got >= n means that
    // the folder changed to a longer one between the two calls.
    const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
    if (got == 0 || got >= n) return std::unexpected(win32::LastError("working folder"));
    return WithoutTrailingSeparator(win32::Utf8(std::wstring_view(buf.data(), got)));
  }

  hx::Status SetWorkingFolder(const std::string& folder) override {
    // Changes the folder for the whole process, so relative paths in all threads are affected.
    if (!::SetCurrentDirectoryW(win32::NativePath(folder).c_str())) {
      return std::unexpected(win32::LastError("set working folder " + folder));
    }
    return {};
  }

  hx::Result<std::string> SpecialFolder(int csidl) override {
    // Only these four numbers reach the shell, which takes them unchanged as CSIDL values. Others
    // fail here even if the shell knows them.
    if (csidl != kDesktopFolder && csidl != kDocumentsFolder && csidl != kMusicFolder &&
        csidl != kVideosFolder) {
      return hx::Fail(hx::kNotFound, "special folder " + std::to_string(csidl) + ": unknown");
    }
    return ShellFolder(csidl);
  }

  hx::Result<std::string> DocumentsFolder() override { return SpecialFolder(kDocumentsFolder); }
  // Goes straight to ShellFolder, past the list of numbers that SpecialFolder accepts.
  hx::Result<std::string> ApplicationDataFolder() override { return ShellFolder(CSIDL_APPDATA); }

  hx::Result<std::string> ComputerName() override {
    // The first call only sets size, with the closing NUL counted. The second sets it to the
    // length without the NUL, which is why the text can be cut at size directly.
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    std::wstring buf(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) {
      return std::unexpected(win32::LastError("computer name"));
    }
    return win32::Utf8(std::wstring_view(buf.data(), size));
  }

  hx::Result<std::string> UserName() override {
    wchar_t buf[257];
    DWORD size = 257;
    if (!::GetUserNameW(buf, &size)) return std::unexpected(win32::LastError("user name"));
    // Here the returned size does count the closing NUL, unlike in ComputerName, so one is taken
    // off; the test for 0 keeps the subtraction from wrapping round.
    return win32::Utf8(std::wstring_view(buf, size > 0 ? size - 1 : 0));
  }

  // Reads the process's own token, so the answer stays the same while a thread impersonates
  // another user. UserName follows the thread and may then differ.
  hx::Result<std::string> ProcessAccountName() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return std::unexpected(win32::LastError("process account"));
    }
    win32::Handle owned(token);
    return TokenAccount(token, "process account");
  }

  std::string DefaultLocaleName() override {
    wchar_t buf[LOCALE_NAME_MAX_LENGTH];
    const int n = ::GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH);
    // The count includes the closing NUL: "en-US" gives 6. A count of 0 is a failure and 1 an
    // empty name, and both return "".
    return n > 1 ? win32::Utf8(std::wstring_view(buf, n - 1)) : std::string();
  }

  // Code pages are given as decimal text, so page 1252 becomes "1252".
  std::string AnsiCodePage() override { return std::to_string(::GetACP()); }
  std::string OemCodePage() override { return std::to_string(::GetOEMCP()); }

  void SuppressCriticalErrorDialogs() override {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  }

  bool IsElevated() override {
    HANDLE token = nullptr;
    // With no error to return, a token that cannot be opened or queried counts as not elevated.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    win32::Handle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
  }

  // The console was made for this program when no other process is attached to it.
  bool OwnsConsole() override {
    // The call returns how many processes are attached even when the list is too short, so two
    // slots are enough to tell one from several. A program started from a command prompt shares
    // the console with it and gets false, as does one with no console, where the count is 0.
    DWORD list[2];
    return ::GetConsoleProcessList(list, 2) == 1;
  }

  bool SetupConsole() override {
    bool ok = true;
    // Both streams are tried even if the first fails, so a program with redirected output still
    // gets escape sequences on its error stream. The result is true only if both worked.
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE h = ::GetStdHandle(which);
      DWORD mode = 0;
      // GetConsoleMode fails on files and pipes, so it doubles as the test for a real console. The
      // new flag is added to the current mode to keep the other settings.
      if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode) ||
          !::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        ok = false;
      }
    }
    return ok;
  }

  // Gives 0 when the program has no console.
  unsigned ConsoleOutputCodePage() override { return ::GetConsoleOutputCP(); }
  bool SetConsoleOutputCodePage(unsigned page) override {
    return ::SetConsoleOutputCP(page) != 0;
  }

  void FlushStdin() override {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // The mode itself is unused; the call only shows that input is a console. Redirected input is
    // not touched.
    if (in != nullptr && in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &mode)) {
      ::FlushConsoleInputBuffer(in);
    }
  }

 private:
  static hx::Result<std::string> ShellFolder(int csidl) {
    wchar_t buf[MAX_PATH];
    // SHGFP_TYPE_CURRENT asks for the folder's present place, so one that the user has moved is
    // found where it is now and not at its default path.
    const HRESULT hr = ::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf);
    if (FAILED(hr)) {
      // Every shell failure becomes kNotFound, and the HRESULT is not passed on.
      return hx::Fail(hx::kNotFound, "special folder " + std::to_string(csidl) + ": not found");
    }
    return WithoutTrailingSeparator(win32::Utf8(buf));
  }
};

}  // namespace

SystemInfo& DefaultSystemInfo() {
  // Built on the first call, and the language makes that safe when several threads arrive at once.
  // Callers share this one object.
  static Win32SystemInfo info;
  return info;
}

}  // namespace hx::os
