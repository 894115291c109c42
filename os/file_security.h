// os/file_security.h: reads and replaces a path's access list and gives the path a new owner.
//
// An AccessList is a snapshot in the platform's own form; ReadAccessList() and
// ReplaceAccessList() round-trip it, so a caller can put back what it read. AdministratorsOnly()
// is the list whose one explicit entry gives the built-in Administrators group full control;
// OwnerOnly() is the list whose one entry gives the account the process runs as full control,
// protected from what the folder passes on (for a file that holds a secret).
// SetOwner() needs the privilege that EnableOwnerPrivilege() enables for the process.
//
// On Linux the list is the path's POSIX access ACL in its short text form with numeric ids (its
// owner, group and other entries included); the Administrators group is gid 0, so
// AdministratorsOnly() is "user::---, group::---, group:0:rwx, mask::rwx, other::---", and
// OwnerOnly() is "user::rw-, group::---, other::---" (mode 0600: the file's owner, which is the
// process's account for a file it made). The privilege is CAP_CHOWN in the effective set:
// EnableOwnerPrivilege(true) tests for it and fails with kPrivilegeNotHeld without it; disabling
// changes nothing. SetOwner() changes the owning user (chown) and keeps the group.
//
// Errors: kNotFound, kPathNotFound, kPermissionDenied (os/file_error.h), kPrivilegeNotHeld,
// others kIO; on Windows each carries the system's error number (WindowsErrorNumber). Beside its
// kind an error tells the step that failed where callers report steps apart:
// AdministratorsOnly() kGroupSidFailed when the group's SID could not be made (else the list
// could not be); EnableOwnerPrivilege() kTokenNotOpened for the process token, kPrivilegeUnknown
// when the system does not know the privilege, kPrivilegeNotHeld when the token lacks it (else
// the change of the token failed).
// Thread-safety: stateless; any thread. The privilege belongs to the whole process, so callers
// that enable and disable it must serialise those steps themselves.
#pragma once

#include <string>

#include "os/access_check.h"
#include "os/file_error.h"
#include "pkg/errors/error.h"

namespace hx::os {

inline const std::error_code kGroupSidFailed = hx::Sentinel("group SID not made");
inline const std::error_code kTokenNotOpened = hx::Sentinel("process token not opened");
inline const std::error_code kPrivilegeUnknown = hx::Sentinel("privilege unknown");

struct AccessList {
  std::string bytes;  // the platform's form of the list
  friend bool operator==(const AccessList&, const AccessList&) = default;
};

class FileSecurity {
 public:
  virtual ~FileSecurity() = default;
  virtual hx::Result<AccessList> ReadAccessList(const std::string& path) = 0;
  virtual hx::Status ReplaceAccessList(const std::string& path, const AccessList& list) = 0;
  virtual hx::Result<AccessList> AdministratorsOnly() = 0;
  virtual hx::Result<AccessList> OwnerOnly() = 0;
  virtual hx::Status EnableOwnerPrivilege(bool enable) = 0;
  virtual hx::Status SetOwner(const std::string& path, const Account& owner) = 0;
};

// The system's implementation; lives as long as the process.
FileSecurity& DefaultFileSecurity();

}  // namespace hx::os
