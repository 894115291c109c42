/*
 * Carries a path's access ACL as text: libacl reads it, FromAcl() renders it, and
 * ReplaceAccessList() parses that text again to write it. The two fixed lists take the same way
 * through parser and renderer, so they can be compared with a list read from a file. The owner
 * privilege is only tested for, and the kernel decides on the actual chown.
 */
#include <acl/libacl.h>
#include <linux/capability.h>
#include <sys/acl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "os/file_error.h"
#include "os/file_security.h"
#include "os/posix_acl.h"

namespace hx::os {
namespace {

// An ACL with a named entry such as group:0 must have a mask, which caps what that entry grants;
// rwx leaves it whole.
constexpr char kAdministratorsOnly[] = "user::---,group::---,group:0:rwx,mask::rwx,other::---";
constexpr char kOwnerOnly[] = "user::rw-,group::---,other::---";

// Version 3 spreads the capabilities over two 32-bit words, so the kernel fills an array and the
// macros pick word and bit: CAP_CHOWN is number 0, hence word 0, mask 1. Pid 0 means the calling
// thread. A failed call counts as not holding the capability.
bool HasCapChown() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}

class PosixFileSecurity final : public FileSecurity {
 public:
  hx::Result<AccessList> ReadAccessList(const std::string& path) override {
    UniqueAcl acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    if (acl.get() == nullptr) return std::unexpected(FileError(errno, "read access list", path));
    return FromAcl(acl.get(), path);
  }

  hx::Status ReplaceAccessList(const std::string& path, const AccessList& list) override {
    // The text is parsed before the path is touched, so a malformed list leaves the old one in
    // force.
    UniqueAcl acl(acl_from_text(list.bytes.c_str()));
    if (acl.get() == nullptr) return std::unexpected(FileError(errno, "decode access list", path));
    if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) != 0) {
      return std::unexpected(FileError(errno, "write access list", path));
    }
    return {};
  }

  hx::Result<AccessList> AdministratorsOnly() override { return FromText(kAdministratorsOnly); }
  hx::Result<AccessList> OwnerOnly() override { return FromText(kOwnerOnly); }

  hx::Status EnableOwnerPrivilege(bool enable) override {
    if (enable && !HasCapChown()) {
      return hx::Fail(kPrivilegeNotHeld, "the process does not hold CAP_CHOWN");
    }
    return {};
  }

  hx::Status SetOwner(const std::string& path, const Account& owner) override {
    // Group -1 tells chown to leave the group alone. chown follows a symbolic link, so the owner
    // changes on what the link names.
    if (::chown(path.c_str(), owner.user, static_cast<gid_t>(-1)) != 0) {
      return std::unexpected(FileError(errno, "set owner of", path));
    }
    return {};
  }

 private:
  // No file is involved here, so "-" takes the place of the path in error messages.
  static hx::Result<AccessList> FromText(const char* text) {
    UniqueAcl acl(acl_from_text(text));
    if (acl.get() == nullptr) return std::unexpected(FileError(errno, "make access list", "-"));
    return FromAcl(acl.get(), "-");
  }
  // The list's short text with numeric ids: one list always gives the same text, where the
  // library's binary copy carries the unset bytes of its entries, so two reads of one list
  // could compare unequal.
  static hx::Result<AccessList> FromAcl(acl_t acl, const std::string& path) {
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    if (text == nullptr) return std::unexpected(FileError(errno, "copy access list", path));
    AccessList list{text};
    // The text belongs to libacl and is released with acl_free, after the list has taken its copy.
    acl_free(text);
    return list;
  }
};

}  // namespace

FileSecurity& DefaultFileSecurity() {
  static PosixFileSecurity security;
  return security;
}

}  // namespace hx::os
