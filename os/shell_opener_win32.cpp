// os/shell_opener_win32.cpp: the shell's "open" (ShellExecuteW) on a URL, folder or file; a text
// file for editing goes to Notepad. Neither waits for the program it starts.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "os/shell_opener.h"
#include "os/win32_util.h"
#include "os/windows_command_line.h"

namespace hx::os {
namespace {

// ShellExecuteW answers with a number above 32 on success, else with an error code.
hx::Status Execute(const std::wstring& file, const std::wstring& params, const std::string& what) {
  const auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(
      nullptr, L"open", file.c_str(), params.empty() ? nullptr : params.c_str(), nullptr,
      SW_SHOWNORMAL));
  if (rc > 32) return {};
  switch (rc) {
    case SE_ERR_FNF: return std::unexpected(win32::FromWin32(ERROR_FILE_NOT_FOUND, what));
    case SE_ERR_PNF: return std::unexpected(win32::FromWin32(ERROR_PATH_NOT_FOUND, what));
    case SE_ERR_ACCESSDENIED: return std::unexpected(win32::FromWin32(ERROR_ACCESS_DENIED, what));
    case SE_ERR_OOM: return std::unexpected(win32::FromWin32(ERROR_OUTOFMEMORY, what));
    case SE_ERR_NOASSOC: return hx::Fail(hx::kNotFound, what + ": no program is set to open it");
    default: return hx::Fail(hx::kIO, what + ": the shell answered " + std::to_string(rc));
  }
}

class Win32ShellOpener final : public ShellOpener {
 public:
  hx::Status Open(const std::string& target) override {
    return Execute(win32::Wide(target), {}, "open " + target);
  }
  hx::Status OpenInTextEditor(const std::string& path) override {
    return Execute(L"notepad.exe", win32::Wide(QuoteWindowsArg(path)), "edit " + path);
  }
};

}  // namespace

ShellOpener& DefaultShellOpener() {
  static Win32ShellOpener opener;
  return opener;
}

}  // namespace hx::os
