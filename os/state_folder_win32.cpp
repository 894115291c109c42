#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "os/state_folder.h"
#include "os/win32_util.h"
#include "pkg/compat/compat.h"

namespace hx::os {
using win32::FromWin32;
using win32::LastError;

namespace {

std::string Child(const std::string& folder, std::string_view name) {
  return compat::Utf8String(compat::Utf8Path(folder) / compat::Utf8Path(name));
}

hx::Error FromCode(const std::error_code& ec, const std::string& what) {
  return FromWin32(static_cast<DWORD>(ec.value()), what);
}

}  // namespace

std::string StateFolderPath() {
  auto dir = compat::GetEnv(kStateFolderVariable);
  if (dir && !dir->empty()) return *dir;
  auto data = compat::GetEnv("ProgramData");
  return (data && !data->empty() ? *data : std::string("C:\\ProgramData")) + "\\hx-os";
}

// The lock's handle is kept as a C runtime descriptor (_open_osfhandle), so that the class has
// one shape on every system; closing it closes the handle and releases the lock.
StateLock::StateLock(StateLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::_close(fd_);
}

hx::Result<StateLock> LockStateFolder(const std::string& folder, std::string_view lock_name) {
  std::error_code ec;
  std::filesystem::create_directories(compat::Utf8Path(folder), ec);
  if (ec) return std::unexpected(FromCode(ec, "create state folder " + folder));
  if (!std::filesystem::is_directory(compat::Utf8Path(folder), ec))
    return hx::Fail(hx::kIO, "state folder " + folder + ": not a folder");
  const std::string path = Child(folder, lock_name);
  HANDLE h = ::CreateFileW(compat::Utf8Path(path).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError("open " + path));
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    auto err = LastError("lock " + path);
    ::CloseHandle(h);
    return std::unexpected(err);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    ::CloseHandle(h);
    return hx::Fail(hx::kIO, "lock " + path + ": no descriptor for the handle");
  }
  return StateLock(fd, folder);
}

hx::Result<std::string> ReadStateFile(const std::string& folder, std::string_view name) {
  const std::string path = Child(folder, name);
  std::error_code ec;
  if (!std::filesystem::exists(compat::Utf8Path(path), ec))
    return hx::Fail(hx::kNotFound, "open " + path + ": no such file");
  std::ifstream in(compat::Utf8Path(path), std::ios::binary);
  if (!in) return hx::Fail(hx::kPermissionDenied, "open " + path + ": cannot be read");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return hx::Fail(hx::kIO, "read " + path);
  return content;
}

hx::Status ReplaceStateFile(const StateLock& lock, std::string_view name,
                            std::string_view content) {
  static std::atomic<unsigned> serial{0};
  const std::string path = Child(lock.Folder(), name);
  const std::string temp = path + ".tmp." + std::to_string(::GetCurrentProcessId()) + "." +
                           std::to_string(serial.fetch_add(1));
  const std::wstring wtemp = compat::Utf8Path(temp).wstring();
  HANDLE h = ::CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError("create " + temp));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < content.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 20));
    ok = ::WriteFile(h, content.data() + done, chunk, &wrote, nullptr) != 0;
    done += wrote;
  }
  if (ok) ok = ::FlushFileBuffers(h) != 0;
  const DWORD err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileW(wtemp.c_str());
    return std::unexpected(FromWin32(err, "write " + path));
  }
  if (!::MoveFileExW(wtemp.c_str(), compat::Utf8Path(path).wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto failed = LastError("replace " + path);
    ::DeleteFileW(wtemp.c_str());
    return std::unexpected(failed);
  }
  return {};
}

hx::Status RemoveStateFile(const StateLock& lock, std::string_view name) {
  const std::string path = Child(lock.Folder(), name);
  if (!::DeleteFileW(compat::Utf8Path(path).wstring().c_str()) &&
      ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return std::unexpected(LastError("remove " + path));
  return {};
}

}  // namespace hx::os
