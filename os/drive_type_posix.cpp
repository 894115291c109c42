#include <mntent.h>

#include <array>

#include "os/drive_type.h"

namespace hx::os {

namespace {

// "/a/b" contains "/a/b/c" and "/a/b" itself, not "/a/bc".
bool MountPointContains(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

class PosixDriveType final : public DriveType {
 public:
  bool IsFixed(const std::string& path) override {
    FILE* table = ::setmntent("/proc/self/mounts", "r");
    if (table == nullptr) return true;
    std::string bestPoint;
    std::string bestType;
    struct mntent entry {};
    std::array<char, 4096> buffer{};
    while (::getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) !=
           nullptr) {
      const std::string point = entry.mnt_dir;
      // The last of equally long mount points is the one on top.
      if (MountPointContains(point, path) && point.size() >= bestPoint.size()) {
        bestPoint = point;
        bestType = entry.mnt_type;
      }
    }
    ::endmntent(table);
    return !IsNetworkFileSystem(bestType);
  }
};

}  // namespace

DriveType& DefaultDriveType() {
  static PosixDriveType instance;
  return instance;
}

}  // namespace hx::os
