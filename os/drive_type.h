// os/drive_type.h: what kind of drive holds a path.
//
// Windows answers with the drive type of the path's drive root (fixed, removable, network,
// optical, RAM). On POSIX the "drive" of a path is the mounted file system that holds it, found
// in the mount table by the longest mount point that contains the path: local file systems count
// as fixed, network file systems (NFS, SMB/CIFS, SSHFS, 9P, AFS, Ceph, GlusterFS, ...) do not.
// A path that does not exist is looked up by its text all the same.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <string>

namespace hx::os {

class DriveType {
 public:
  virtual ~DriveType() = default;
  // True when the path lies on a fixed (local) drive.
  virtual bool IsFixed(const std::string& path) = 0;
};

// The process-wide instance of this platform.
DriveType& DefaultDriveType();

// The file system type of a POSIX mount table line ("<dev> <mount point> <type> ...") that
// counts as a network file system.
bool IsNetworkFileSystem(const std::string& type);

}  // namespace hx::os
