/*
 * Writes the text to a temporary file beside the target, flushes and closes it, then moves it over
 * the target. A failure after the file is created deletes it again.
 */
#include <windows.h>
#include <algorithm>

#include "os/file_replace.h"
#include "os/win32_util.h"

namespace hx::os {

hx::Status ReplaceFileContent(const std::string& path, const std::string& text) {
  const std::string temp = path + ".hx-new";
  const std::wstring wide_temp = win32::NativePath(temp);
  // CREATE_ALWAYS empties a leftover file of this fixed name; share mode 0 stops other opens
  // during the write.
  win32::Handle file(::CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return hx::Fail(win32::LastError("CreateFileW " + temp));
  auto fail = [&](const std::string& op) {
    // The error is taken before the cleanup calls can change it, and the handle is closed before
    // the delete, which an open unshared handle would block.
    hx::Error error = win32::LastError(op);
    file.Reset();
    ::DeleteFileW(wide_temp.c_str());
    return hx::Fail(std::move(error));
  };
  for (std::size_t done = 0; done < text.size();) {
    // WriteFile takes a 32-bit count, so the text goes in pieces of at most 1 MiB: 2.5 MiB takes
    // at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), text.data() + done, chunk, &written, nullptr) || written == 0)
      return fail("WriteFile " + temp);
    done += written;
  }
  if (!::FlushFileBuffers(file.get())) return fail("FlushFileBuffers " + temp);
  // The move would fail while this unshared handle is open.
  file.Reset();
  if (!::MoveFileExW(wide_temp.c_str(), win32::NativePath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    hx::Error error = win32::LastError("MoveFileExW " + temp);
    ::DeleteFileW(wide_temp.c_str());
    return hx::Fail(std::move(error));
  }
  return {};
}

}  // namespace hx::os
