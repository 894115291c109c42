#include <windows.h>

#include <string>

#include "os/drive_type.h"
#include "os/win32_util.h"

namespace hx::os {

namespace {

class Win32DriveType final : public DriveType {
 public:
  bool IsFixed(const std::string& path) override {
    // The drive root of the path: "C:\" or "\\server\share\".
    std::wstring wide = win32::NativePath(path);
    std::wstring root(MAX_PATH + 1, L'\0');
    if (!::GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
      return false;
    }
    return ::GetDriveTypeW(root.c_str()) == DRIVE_FIXED;
  }
};

}  // namespace

DriveType& DefaultDriveType() {
  static Win32DriveType instance;
  return instance;
}

}  // namespace hx::os
