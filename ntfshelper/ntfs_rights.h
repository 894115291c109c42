// ntfshelper/ntfs_rights.h: the rights an account holds on a path, as the short rights text the
// web application reads, and the change of a path's owner.
//
// Rights text: "" (nothing recognised, or the question could not be answered), "a" (full
// control), or the letters "w", "r", "x" in that order with any left out.
//
// Thread-safety: getUserRights() may run on any number of threads at once. setOwner() holds one
// process-wide lock from its privilege step to its end, so owner changes running at the same
// time cannot disable each other's privilege.
#pragma once

#include <Poco/Logger.h>

#include <cstdint>
#include <string>

#include "os/access_check.h"
#include "os/file_security.h"

// The rights text of a granted access mask. With `useStandard`, a mask that holds standard
// rights but none of the file-specific groups reads as "a" (all standard rights) or "wrx" (read
// control). `trace`, when given, receives the line the helper logs for the mapping.
std::string accessMaskToRights(std::uint32_t mask, bool useStandard, std::string* trace = nullptr);

class NtfsRights {
 public:
  // The facilities must outlive this object.
  NtfsRights(hx::os::AccessCheck& access, hx::os::FileSecurity& security, bool useStandard);
  virtual ~NtfsRights() = default;

  // The rights text of `user` on `path` (Windows or native form). Failures give "" and a trace
  // line ("Error Code: ..." when the path's security cannot be read; nothing for an unknown
  // account).
  std::string getUserRights(const std::string& path, const std::string& user);

  // Gives the built-in Administrators group full control as the path's only explicit entry,
  // then makes `user` the owner. True when the owner was set. Each failed step logs one line
  // with the Windows error number; when a step after the access list was replaced fails, the
  // path keeps the new list.
  bool setOwner(const std::string& path, const std::string& user);

 private:
  // The line of a failed change of the owner privilege: its lookup, its adjustment, or a token
  // that does not hold it.
  void logPrivilegeFailure(const hx::Error& err);

  hx::os::AccessCheck& access_;
  hx::os::FileSecurity& security_;
  bool useStandard_;
  Poco::Logger& logger_;
};
