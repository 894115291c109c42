// os/access_check.h: which rights an account effectively holds on a file or folder.
//
// LookupAccount() resolves an account name on the local machine: a bare name, or "<host>\name"
// where <host> is this machine's name or ".". EffectiveAccess() answers the access mask (Windows
// bits, below) that the path's security grants the account, evaluated the way the system
// evaluates it for that account's own requests.
//
// On Linux the owner, the owning group, the POSIX ACL entries and the account's groups
// (getgrouplist) decide read, write and execute, reported as kFileGenericRead, kFileGenericWrite
// and kFileGenericExecute; the file's owner also gets kDelete, kWriteDac, kWriteOwner and
// kFileDeleteChild, so an owner with rwx holds kFileAllAccess. The ACL is evaluated as the kernel
// does (owner entry, else named user entry, else the union of the matching group entries, both
// limited by the mask, else other), without the superuser's bypass: root's rights are what the
// entries give uid 0. Inherited and deny entries, domain accounts and privileges have no
// counterpart here.
//
// On Windows LookupAccount() takes any name LookupAccountNameW takes on this computer, and
// EffectiveAccess() asks the system's Authz access check: a client context made from the
// account's SID (its groups as the system knows them) checked for the maximum allowed access
// against the path's security descriptor (owner, group and access list).
//
// Errors: LookupAccount: kNotFound when no such account exists. EffectiveAccess: kNotFound,
// kPathNotFound, kPermissionDenied (os/file_error.h) when the path's security cannot be read;
// kCheckFailed when the system's check itself fails, its text the failed call's with the Windows
// error number ("AuthzAccessCheck failed:<n>"); others kIO.
// Thread-safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::os {

inline const std::error_code kCheckFailed = hx::Sentinel("access check failed");

// Windows access bits the answers are made of.
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x001200A0;
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
inline constexpr std::uint32_t kFileDeleteChild = 0x00000040;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;

// A resolved account. On Linux: its user id, primary group and every group it belongs to. On
// Windows: its security identifier in string form ("S-1-5-32-544"); the system finds its groups.
struct Account {
  std::string name;
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  std::vector<std::uint32_t> groups;  // primary group included
  std::string sid{};
};

class AccessCheck {
 public:
  virtual ~AccessCheck() = default;
  virtual hx::Result<Account> LookupAccount(const std::string& name) = 0;
  // The access mask `account` holds on `path` (native form; a link is followed).
  virtual hx::Result<std::uint32_t> EffectiveAccess(const std::string& path,
                                                    const Account& account) = 0;
};

// The system's implementation; lives as long as the process.
AccessCheck& DefaultAccessCheck();

#ifdef _WIN32
// The mask that the security descriptor `descriptor` (SDDL text, "O:BAD:P(A;;FR;;;WD)") grants
// `account`, checked as EffectiveAccess checks a path's. kInvalidArgument for a text that is no
// descriptor.
hx::Result<std::uint32_t> AccessGrantedBy(const std::string& descriptor, const Account& account);
#endif

// The mask of read, write and execute permission bits (4, 2, 1) for an owner or not.
std::uint32_t MaskOfPermissions(unsigned rwx, bool owner);

}  // namespace hx::os
