// os/narrow_path_win32.cpp: a path the ANSI code page holds, or the file's short name.
#include <windows.h>

#include <algorithm>

#include "os/narrow_path.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

bool Ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text in the ANSI code page, or "" when a character is not there.
std::string InAnsiCodePage(const std::wstring& wide) {
  BOOL lost = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                      static_cast<int>(wide.size()), nullptr, 0, nullptr, &lost);
  if (n <= 0 || lost) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), n, nullptr, &lost);
  // The way back must give the same characters (a code page without a character for one may
  // still map it without saying so).
  const int back = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out.data(), n, nullptr, 0);
  std::wstring again(static_cast<std::size_t>(std::max(back, 0)), L'\0');
  if (back <= 0 || lost ||
      ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out.data(), n, again.data(), back) !=
          back ||
      again != wide) {
    return {};
  }
  return out;
}

}  // namespace

hx::Result<std::string> NarrowPathFor(const std::string& path) {
  if (Ascii(path)) return path;
  const std::wstring wide = win32::Wide(path);
  if (std::string ansi = InAnsiCodePage(wide); !ansi.empty()) return ansi;
  const DWORD n = ::GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::unexpected(win32::LastError("short name of " + path));
  std::wstring shortName(n, L'\0');
  const DWORD got = ::GetShortPathNameW(wide.c_str(), shortName.data(), n);
  if (got == 0 || got >= n) return std::unexpected(win32::LastError("short name of " + path));
  shortName.resize(got);
  std::string narrow = win32::Utf8(shortName);
  if (!Ascii(narrow)) {
    return hx::Fail(hx::kInvalidArgument,
                    "no narrow name for " + path +
                        ": its letters are not in the ANSI code page and its volume gives no "
                        "short name");
  }
  return narrow;
}

}  // namespace hx::os
