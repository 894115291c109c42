/*
 * Answers access questions from POSIX accounts, mode bits and ACLs. A lookup turns a name into a
 * user id and its group list; the access query then matches those ids against the path's owner,
 * group and ACL entries without going back to the account database. The resulting rwx bits are
 * turned into Windows rights as the last step. The checker has no fields, so calls share nothing
 * through it.
 */
#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "os/access_check.h"
#include "os/file_error.h"
#include "os/posix_acl.h"

namespace hx::os {
namespace {

std::string LocalHostName() {
  // The zeroed array and the byte held back from gethostname keep the name terminated even if it
  // is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The bare account name of "name" or "<this host>\name"; empty when another host is named.
std::string LocalName(const std::string& name) {
  const auto slash = name.find('\\');
  if (slash == std::string::npos) return name;
  const std::string host = name.substr(0, slash);
  if (host != "." && ::strcasecmp(host.c_str(), LocalHostName().c_str()) != 0) return {};
  return name.substr(slash + 1);
}

// Packs an entry's permissions as r = 4, w = 2, x = 1; an unreadable permission set counts as no
// permission.
unsigned PermsOf(acl_entry_t entry) {
  acl_permset_t set = nullptr;
  if (acl_get_permset(entry, &set) != 0) return 0;
  return (acl_get_perm(set, ACL_READ) == 1 ? 4u : 0u) |
         (acl_get_perm(set, ACL_WRITE) == 1 ? 2u : 0u) |
         (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1u : 0u);
}

// The permissions the ACL gives the account, the way the kernel checks them.
unsigned Evaluate(acl_t acl, const struct stat& st, const Account& account) {
  const auto member = [&](gid_t g) {
    return std::find(account.groups.begin(), account.groups.end(), g) != account.groups.end();
  };
  // The mask starts at 7 so that an ACL without a mask entry limits nothing.
  unsigned named_user = 0, groups = 0, mask = 7, other = 0;
  bool user_match = false, group_match = false;
  acl_entry_t entry = nullptr;
  // The loop just collects; the choice waits until the end because the mask may come after the
  // entries it limits.
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    const unsigned perms = PermsOf(entry);
    switch (tag) {
      case ACL_USER: {
        auto* uid = static_cast<uid_t*>(acl_get_qualifier(entry));
        if (uid != nullptr && *uid == account.user) user_match = true, named_user = perms;
        acl_free(uid);
        break;
      }
      case ACL_GROUP_OBJ:
        if (member(st.st_gid)) group_match = true, groups |= perms;
        break;
      case ACL_GROUP: {
        auto* gid = static_cast<gid_t*>(acl_get_qualifier(entry));
        if (gid != nullptr && member(*gid)) group_match = true, groups |= perms;
        acl_free(gid);
        break;
      }
      case ACL_MASK:
        mask = perms;
        break;
      case ACL_OTHER:
        other = perms;
        break;
      // The owner entry lands here unused, since EffectiveAccess handles owners before calling
      // Evaluate.
      default:
        break;
    }
  }
  // A named user entry wins even when a group would give more: rwx (7) under mask rw- (6) leaves
  // 6.
  if (user_match) return named_user & mask;
  // A matching group that grants nothing still ends the search, so the account gets 0 and does not
  // fall through to the other entry.
  if (group_match) return groups & mask;
  return other;
}

class PosixAccessCheck final : public AccessCheck {
 public:
  hx::Result<Account> LookupAccount(const std::string& name) override {
    const std::string local = LocalName(name);
    if (local.empty()) return hx::Fail(hx::kNotFound, "no local account " + name);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int rc = ::getpwnam_r(local.c_str(), &pw, buffer.data(), buffer.size(), &found);
    if (rc != 0) return std::unexpected(hx::FromErrno(rc, "look up account " + name));
    if (found == nullptr) return hx::Fail(hx::kNotFound, "no account " + name);
    Account account{.name = local, .user = pw.pw_uid, .group = pw.pw_gid, .groups = {}};
    int count = 32;
    std::vector<gid_t> groups(count);
    // On a short buffer getgrouplist returns a negative value and stores the needed size in count.
    // The retry adds 32 spare places and sets count to the new capacity, because the call reads it
    // as the limit.
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count) + 32);
      count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    account.groups.assign(groups.begin(), groups.end());
    return account;
  }

  hx::Result<std::uint32_t> EffectiveAccess(const std::string& path,
                                            const Account& account) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(FileError(errno, "stat", path));
    UniqueAcl acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    const bool owner = st.st_uid == account.user;
    unsigned perms = 0;
    if (acl.get() == nullptr) {
      // errno must still be the one acl_get_file left, so no call that could change it belongs
      // between the two.
      if (errno != ENOTSUP) return std::unexpected(FileError(errno, "read access list", path));
      // No ACL support on this file system: the permission bits alone.
      const bool member = std::find(account.groups.begin(), account.groups.end(), st.st_gid) !=
                          account.groups.end();
      // Just one class applies: with mode 0640 a group member gets 4, while an account that is
      // neither owner nor member gets 0.
      perms = owner ? (st.st_mode >> 6) & 7 : member ? (st.st_mode >> 3) & 7 : st.st_mode & 7;
    } else if (owner) {
      perms = (st.st_mode >> 6) & 7;  // the owner entry is the mode's owner bits, never masked
    } else {
      perms = Evaluate(acl.get(), st, account);
    }
    return MaskOfPermissions(perms, owner);
  }
};

}  // namespace

AccessCheck& DefaultAccessCheck() {
  static PosixAccessCheck check;
  return check;
}

}  // namespace hx::os
