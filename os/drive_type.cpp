/*
 * Tells network file systems from others by exact, case-sensitive type name, plus two prefixes:
 * "fuse.ceph-fuse" counts through its prefix, "ext4" does not.
 */
#include "os/drive_type.h"

#include <array>
#include <string_view>

namespace hx::os {

bool IsNetworkFileSystem(const std::string& type) {
  static constexpr std::array<std::string_view, 14> kNetwork{
      "nfs", "nfs4", "cifs", "smb3", "smbfs",     "ncpfs",      "afs",
      "9p",  "ceph", "coda", "gfs2", "glusterfs", "fuse.sshfs", "sshfs"};
  for (std::string_view name : kNetwork) {
    if (type == name) return true;
  }
  return type.starts_with("fuse.glusterfs") || type.starts_with("fuse.ceph");
}

}  // namespace hx::os
