// os/access_check_win32.cpp: accounts by LookupAccountNameW on this computer, rights by the Authz
// access check of the path's security descriptor for the account's SID (see access_check.h).
// Every object the calls hand out is released on every way out.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <authz.h>
#include <sddl.h>

#include <memory>

#include "os/access_check.h"
#include "os/file_error.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return win32::Utf8(text);
}

hx::Error CheckFailure(std::string_view what) {
  return hx::Error(kCheckFailed, std::string(what) + std::to_string(::GetLastError()));
}

// The SID of the account `name` on this computer, in memory from LocalAlloc; none when the name
// maps to no account. The first call learns the sizes, the second fills zeroed buffers.
LocalMemory LookupAccountSid(const std::wstring& name) {
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  const DWORD err = ::GetLastError();
  if (err == ERROR_NONE_MAPPED || err != ERROR_INSUFFICIENT_BUFFER) return nullptr;
  LocalMemory sid(::LocalAlloc(LPTR, sid_size));
  LocalMemory domain(::LocalAlloc(LPTR, domain_size * sizeof(wchar_t)));
  if (!sid || !domain) return nullptr;
  if (!::LookupAccountNameW(nullptr, name.c_str(), sid.get(), &sid_size,
                            static_cast<wchar_t*>(domain.get()), &domain_size, &use))
    return nullptr;
  return sid;
}

struct ResourceManagerFreer {
  void operator()(AUTHZ_RESOURCE_MANAGER_HANDLE h) const { ::AuthzFreeResourceManager(h); }
};
struct ContextFreer {
  void operator()(AUTHZ_CLIENT_CONTEXT_HANDLE h) const { ::AuthzFreeContext(h); }
};

// The mask that `descriptor` grants the account `sid`: an Authz resource manager without audit,
// a client context made from the SID (its groups as the system knows them), and one check for
// the maximum allowed access.
hx::Result<std::uint32_t> Granted(PSECURITY_DESCRIPTOR descriptor, PSID sid) {
  AUTHZ_RESOURCE_MANAGER_HANDLE rm = nullptr;
  if (!::AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, nullptr, nullptr, nullptr,
                                        nullptr, &rm))
    return std::unexpected(CheckFailure("Failed to load AuthzInitializeResourceManager Info"));
  std::unique_ptr<std::remove_pointer_t<AUTHZ_RESOURCE_MANAGER_HANDLE>, ResourceManagerFreer>
      owned_rm(rm);
  AUTHZ_CLIENT_CONTEXT_HANDLE context = nullptr;
  const LUID identifier{};
  if (!::AuthzInitializeContextFromSid(0, sid, rm, nullptr, identifier, nullptr, &context))
    return std::unexpected(CheckFailure("AuthzInitializeContextFromSid failed:"));
  std::unique_ptr<std::remove_pointer_t<AUTHZ_CLIENT_CONTEXT_HANDLE>, ContextFreer> owned_context(
      context);
  AUTHZ_ACCESS_REQUEST request{};
  request.DesiredAccess = MAXIMUM_ALLOWED;
  ACCESS_MASK granted = 0;
  DWORD error = 0;
  AUTHZ_ACCESS_REPLY reply{};
  reply.ResultListLength = 1;
  reply.GrantedAccessMask = &granted;
  reply.Error = &error;
  if (!::AuthzAccessCheck(0, context, &request, nullptr, descriptor, nullptr, 0, &reply, nullptr))
    return std::unexpected(CheckFailure("AuthzAccessCheck failed:"));
  return static_cast<std::uint32_t>(granted);
}

// The binary SID of an account's text SID.
hx::Result<LocalMemory> BinarySid(const Account& account) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(win32::Wide(account.sid).c_str(), &sid))
    return hx::Fail(hx::kInvalidArgument, "account " + account.name + ": no SID");
  return LocalMemory(sid);
}

class Win32AccessCheck final : public AccessCheck {
 public:
  hx::Result<Account> LookupAccount(const std::string& name) override {
    LocalMemory sid = LookupAccountSid(win32::Wide(name));
    if (!sid) return hx::Fail(hx::kNotFound, "account \"" + name + "\": not found");
    Account account;
    account.name = name;
    account.sid = SidText(sid.get());
    return account;
  }

  hx::Result<std::uint32_t> EffectiveAccess(const std::string& path,
                                            const Account& account) override {
    auto sid = BinarySid(account);
    if (!sid) return std::unexpected(sid.error());
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(
        win32::NativePath(path).c_str(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        nullptr, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return std::unexpected(FileErrorFromWin32(rc, "security of", path));
    LocalMemory owned(sd);
    return Granted(sd, sid->get());
  }
};

}  // namespace

hx::Result<std::uint32_t> AccessGrantedBy(const std::string& descriptor, const Account& account) {
  auto sid = BinarySid(account);
  if (!sid) return std::unexpected(sid.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::Wide(descriptor).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr))
    return hx::Fail(hx::kInvalidArgument, "security descriptor \"" + descriptor + "\": not valid");
  LocalMemory owned(sd);
  return Granted(sd, sid->get());
}

AccessCheck& DefaultAccessCheck() {
  static Win32AccessCheck check;
  return check;
}

}  // namespace hx::os
