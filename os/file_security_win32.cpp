// os/file_security_win32.cpp: access lists as the text form of a security descriptor's DACL
// (SDDL, "D:(A;;GA;;;BA)"), read and written with Get/SetNamedSecurityInfoW; a protected list is
// written protected, any other without a protection flag, so the path keeps what it inherits.
// The Administrators-only list is made the system's way: the group's SID from its authority and
// sub-authorities, one explicit entry by SetEntriesInAclW. The owner privilege is the restore
// privilege, which lets the process make any account a path's owner.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "os/file_error.h"
#include "os/file_security.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
struct SidFreer {
  void operator()(void* p) const { ::FreeSid(p); }
};

// The security descriptor of an access list's text.
hx::Result<std::unique_ptr<void, LocalFreer>> Descriptor(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return hx::Fail(hx::kInvalidArgument, "access list \"" + win32::Utf8(sddl) + "\": not valid");
  return std::unique_ptr<void, LocalFreer>(sd);
}

// The access list whose one explicit entry gives `sid` full control, inherited by nothing a
// folder holds; `protect` keeps out what the path's folder passes on.
hx::Result<AccessList> OneEntry(PSID sid, TRUSTEE_TYPE type, bool protect, const char* who) {
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = type;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL acl = nullptr;
  if (const DWORD rc = ::SetEntriesInAclW(1, &entry, nullptr, &acl); rc != ERROR_SUCCESS)
    return std::unexpected(FileErrorFromWin32(rc, "make", std::string("the access list of ") + who));
  std::unique_ptr<void, LocalFreer> owned_acl(acl);
  SECURITY_DESCRIPTOR sd{};
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      (protect && !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)))
    return std::unexpected(win32::LastError("SetSecurityDescriptorDacl"));
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          &sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return std::unexpected(win32::LastError(std::string("access list of ") + who));
  std::unique_ptr<wchar_t, LocalFreer> owned_text(text);
  return AccessList{win32::Utf8(text)};
}

class Win32FileSecurity final : public FileSecurity {
 public:
  hx::Result<AccessList> ReadAccessList(const std::string& path) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc =
        ::GetNamedSecurityInfoW(win32::NativePath(path).c_str(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS)
      return std::unexpected(FileErrorFromWin32(rc, "read the access list of", path));
    std::unique_ptr<void, LocalFreer> owned(sd);
    wchar_t* text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
      return std::unexpected(win32::LastError("access list of " + path));
    std::unique_ptr<wchar_t, LocalFreer> owned_text(text);
    return AccessList{win32::Utf8(text)};
  }

  hx::Status ReplaceAccessList(const std::string& path, const AccessList& list) override {
    auto sd = Descriptor(win32::Wide(list.bytes));
    if (!sd) return std::unexpected(sd.error());
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted) || !present ||
        !::GetSecurityDescriptorControl(sd->get(), &control, &revision))
      return hx::Fail(hx::kInvalidArgument, "access list \"" + list.bytes + "\": no DACL");
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION : 0);
    std::wstring native = win32::NativePath(path);
    const DWORD rc = ::SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT, what, nullptr, nullptr,
                                             dacl, nullptr);
    if (rc != ERROR_SUCCESS)
      return std::unexpected(FileErrorFromWin32(rc, "replace the access list of", path));
    return {};
  }

  // One explicit entry: GENERIC_ALL for the built-in Administrators group, not inherited by
  // what a folder holds.
  hx::Result<AccessList> AdministratorsOnly() override {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                    0, 0, 0, 0, 0, 0, &admins))
      return std::unexpected(
          hx::also(FileErrorFromWin32(::GetLastError(), "make", "the SID of the Administrators"),
                   kGroupSidFailed));
    std::unique_ptr<void, SidFreer> owned_admins(admins);
    return OneEntry(admins, TRUSTEE_IS_GROUP, false, "the Administrators");
  }

  // One explicit entry: GENERIC_ALL for the user of the process's token; protected, so nothing
  // the folder passes on reaches the path.
  hx::Result<AccessList> OwnerOnly() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
      return std::unexpected(win32::LastError("open the process token"));
    win32::Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string user(size, '\0');
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size))
      return std::unexpected(win32::LastError("the process token's user"));
    return OneEntry(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, TRUSTEE_IS_USER, true,
                    "the process's user");
  }

  hx::Status EnableOwnerPrivilege(bool enable) override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
      return std::unexpected(
          hx::also(FileErrorFromWin32(::GetLastError(), "open", "the process token"),
                   kTokenNotOpened));
    win32::Handle owned(token);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    if (!::LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &privileges.Privileges[0].Luid))
      return std::unexpected(
          hx::also(FileErrorFromWin32(::GetLastError(), "look up", "the restore privilege"),
                   kPrivilegeUnknown));
    if (!::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr))
      return std::unexpected(
          FileErrorFromWin32(::GetLastError(), "adjust", "the restore privilege"));
    // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold the privilege.
    if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED)
      return std::unexpected(
          FileErrorFromWin32(ERROR_NOT_ALL_ASSIGNED, "enable", "the restore privilege"));
    return {};
  }

  hx::Status SetOwner(const std::string& path, const Account& owner) override {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(win32::Wide(owner.sid).c_str(), &sid))
      return hx::Fail(hx::kInvalidArgument, "account " + owner.name + ": no SID");
    std::unique_ptr<void, LocalFreer> owned(sid);
    std::wstring native = win32::NativePath(path);
    const DWORD rc = ::SetNamedSecurityInfoW(
        native.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
      return std::unexpected(FileErrorFromWin32(rc, "set the owner of", path));
    return {};
  }
};

}  // namespace

FileSecurity& DefaultFileSecurity() {
  static Win32FileSecurity security;
  return security;
}

}  // namespace hx::os
