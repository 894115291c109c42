// os/file_identity_win32.cpp: file identity on Windows: the volume's serial number and the file
// system's 128-bit file id (NTFS's 64-bit file index in its low half; NTFS carries a sequence
// number in it, so a deleted file's id is not handed to the next new file).
#include <windows.h>

#include "os/file_identity.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

class Win32FileIdentity final : public FileIdentity {
 public:
  hx::Result<FileIndex> Of(const std::string& path) override {
    return Identify(path, FILE_FLAG_OPEN_REPARSE_POINT);
  }
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, the system follows symbolic links, junctions
  // and mount points to what they name, and the handle is that folder's or file's.
  hx::Result<FileIndex> OfTarget(const std::string& path) override { return Identify(path, 0); }

 private:
  static hx::Result<FileIndex> Identify(const std::string& path, DWORD reparse) {
    win32::Handle h(::CreateFileW(win32::NativePath(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | reparse, nullptr));
    if (!h) return std::unexpected(win32::LastError("identify " + path));
    FILE_ID_INFO id{};
    if (!::GetFileInformationByHandleEx(h.get(), FileIdInfo, &id, sizeof id)) {
      return std::unexpected(win32::LastError("identify " + path));
    }
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    static_assert(sizeof id.FileId.Identifier == 16);
    for (int i = 7; i >= 0; --i) low = (low << 8) | id.FileId.Identifier[i];
    for (int i = 15; i >= 8; --i) high = (high << 8) | id.FileId.Identifier[i];
    // A 64-bit id is the index itself; a wider one (ReFS) is folded with its volume.
    if (high == 0) return FileIndex{static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(low >> 32)};
    return MakeFileIndex(id.VolumeSerialNumber, low, high);
  }
};

}  // namespace

FileIdentity& DefaultFileIdentity() {
  static Win32FileIdentity identity;
  return identity;
}

}  // namespace hx::os
