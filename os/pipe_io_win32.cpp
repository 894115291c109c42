// os/pipe_io_win32.cpp: anonymous pipes take no waits and no overlapped reads, so the deadline is
// kept by asking the pipe what it holds (PeekNamedPipe) and reading only that, with short pauses
// while it is empty; the writers' end is ERROR_BROKEN_PIPE. Children inherit only what the
// launcher copies for them, so an end kept from them is one whose inherit flag is off (see
// pipe_io.h).
#include <windows.h>

#include <algorithm>
#include <thread>

#include "os/pipe_io.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

// How long an empty pipe is left before it is asked again.
constexpr auto kEmptyPause = std::chrono::milliseconds(10);

}  // namespace

hx::Result<bool> ReadPipeUntil(std::intptr_t end, std::string& text,
                               std::chrono::steady_clock::time_point deadline) {
  const auto pipe = reinterpret_cast<HANDLE>(end);
  char buffer[512];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return true;
      return hx::Fail(win32::FromWin32(err, "PeekNamedPipe"));
    }
    if (available == 0) {
      std::this_thread::sleep_for(kEmptyPause);
      continue;
    }
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return true;
      return hx::Fail(win32::FromWin32(err, "ReadFile pipe"));
    }
    text.append(buffer, n);
  }
}

hx::Status KeepFromChildren(std::intptr_t end) {
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(end), HANDLE_FLAG_INHERIT, 0))
    return hx::Fail(win32::LastError("SetHandleInformation"));
  return {};
}

}  // namespace hx::os
