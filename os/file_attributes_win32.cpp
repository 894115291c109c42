// os/file_attributes_win32.cpp: the hidden attribute and links on Windows. An entry is hidden by
// its own attribute. A link is a symbolic link that does not lead to a folder: a folder link or a
// junction is walked into like the folder itself, as on POSIX.
#include <windows.h>

#include "os/file_attributes.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

hx::Result<DWORD> Attributes(const std::string& path, const char* what) {
  const DWORD attrs = ::GetFileAttributesW(win32::NativePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(win32::LastError(what + (" " + path)));
  return attrs;
}

class Win32FileAttributes final : public FileAttributes {
 public:
  hx::Result<bool> IsHidden(const std::string& path) override {
    auto attrs = Attributes(path, "attributes of");
    if (!attrs) return std::unexpected(attrs.error());
    return (*attrs & FILE_ATTRIBUTE_HIDDEN) != 0;
  }

  hx::Status SetHidden(const std::string& path, bool hidden) override {
    auto attrs = Attributes(path, "attributes of");
    if (!attrs) return std::unexpected(attrs.error());
    DWORD next = hidden ? (*attrs | FILE_ATTRIBUTE_HIDDEN) : (*attrs & ~DWORD{FILE_ATTRIBUTE_HIDDEN});
    if (next == *attrs) return {};
    if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileAttributesW(win32::NativePath(path).c_str(), next)) {
      return std::unexpected(win32::LastError("set attributes of " + path));
    }
    return {};
  }

  hx::Result<bool> IsLink(const std::string& path) override {
    auto attrs = Attributes(path, "attributes of");
    if (!attrs) return std::unexpected(attrs.error());
    if ((*attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || (*attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return false;
    }
    win32::Handle h(::CreateFileW(win32::NativePath(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return std::unexpected(win32::LastError("open " + path));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return std::unexpected(win32::LastError("reparse tag of " + path));
    }
    return tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  }
};

}  // namespace

FileAttributes& DefaultFileAttributes() {
  static Win32FileAttributes attributes;
  return attributes;
}

}  // namespace hx::os
