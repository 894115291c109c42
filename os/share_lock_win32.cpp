// os/share_lock_win32.cpp: share modes are Windows' own: the open is a CreateFileW with the
// rights asked for and the share flags, and the system holds every opener to them.
#include <windows.h>

#include "os/file_error.h"
#include "os/share_lock.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

class Win32SharedFile final : public SharedFile {
 public:
  explicit Win32SharedFile(win32::Handle handle) : handle_(std::move(handle)) {}

 private:
  win32::Handle handle_;
};

class Win32ShareLock final : public ShareLock {
 public:
  hx::Result<std::unique_ptr<SharedFile>> Open(const std::string& path,
                                               const ShareMode& mode) override {
    DWORD access = 0;
    if (mode.access.read) access |= GENERIC_READ;
    if (mode.access.write) access |= GENERIC_WRITE;
    if (mode.access.remove) access |= DELETE;
    DWORD share = 0;
    if (mode.share.read) share |= FILE_SHARE_READ;
    if (mode.share.write) share |= FILE_SHARE_WRITE;
    if (mode.share.remove) share |= FILE_SHARE_DELETE;
    win32::Handle handle(::CreateFileW(win32::NativePath(path).c_str(), access, share, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    if (!handle) return std::unexpected(FileErrorFromWin32(::GetLastError(), "open", path));
    return std::make_unique<Win32SharedFile>(std::move(handle));
  }
};

}  // namespace

ShareLock& DefaultShareLock() {
  static Win32ShareLock lock;
  return lock;
}

LockTarget ExamineLockTarget(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win32::NativePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_NOT_READY:
        return LockTarget::kMissing;
      default:
        return LockTarget::kUnknown;
    }
  }
  // Folders and devices are no files to lock.
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0
             ? LockTarget::kNotAFile
             : LockTarget::kFile;
}

}  // namespace hx::os
