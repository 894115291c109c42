// os/access_check_win32.cpp: accounts by LookupAccountNameW, rights by walking the path's access
// list for the account's SIDs (see access_check.h).
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <set>

#include "os/access_check.h"
#include "os/file_error.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

constexpr char kEveryone[] = "S-1-1-0";
constexpr char kAuthenticatedUsers[] = "S-1-5-11";
constexpr char kOwnerRights[] = "S-1-3-4";

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return win32::Utf8(text);
}

// The SID of the account `name` on this machine, with its form of the name; kNotFound when none.
hx::Result<std::pair<std::string, std::string>> LookUp(const std::wstring& name) {
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return hx::Fail(hx::kNotFound, "account " + win32::Utf8(name) + ": not found");
  std::vector<BYTE> sid(sid_size);
  std::wstring domain(domain_size, L'\0');
  if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(),
                            &domain_size, &use))
    return hx::Fail(hx::kNotFound, "account " + win32::Utf8(name) + ": not found");
  return std::pair{SidText(sid.data()), win32::Utf8(name)};
}

std::wstring ComputerName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  return ::GetComputerNameW(buf, &n) ? std::wstring(buf, n) : std::wstring();
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The SIDs of the local groups `user` belongs to, directly or through other groups.
std::vector<std::string> LocalGroupSids(const std::wstring& user) {
  std::vector<std::string> sids;
  LOCALGROUP_USERS_INFO_0* groups = nullptr;
  DWORD read = 0, total = 0;
  if (::NetUserGetLocalGroups(nullptr, user.c_str(), 0, LG_INCLUDE_INDIRECT,
                              reinterpret_cast<BYTE**>(&groups), MAX_PREFERRED_LENGTH, &read,
                              &total) == NERR_Success) {
    for (DWORD i = 0; i < read; ++i) {
      if (auto group = LookUp(groups[i].lgrui0_name)) sids.push_back(group->first);
    }
  }
  if (groups != nullptr) ::NetApiBufferFree(groups);
  return sids;
}

// The rights the list `dacl` of a path owned by `owner` grants `account`.
std::uint32_t Evaluate(PSID owner, PACL dacl, const Account& account) {
  if (dacl == nullptr) return kFileAllAccess;  // no list: no limit
  std::set<std::string> sids(account.group_sids.begin(), account.group_sids.end());
  sids.insert(account.sid);
  sids.erase("");
  const bool is_owner = owner != nullptr && sids.contains(SidText(owner));
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  DWORD granted = 0, denied = 0;
  bool owner_rights_listed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
      continue;
    // Allowed and denied entries have the same layout.
    const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const std::string sid = SidText(const_cast<DWORD*>(&entry->SidStart));
    const bool owner_rights = sid == kOwnerRights;
    owner_rights_listed = owner_rights_listed || owner_rights;
    if (!sids.contains(sid) && !(owner_rights && is_owner)) continue;
    DWORD mask = entry->Mask;
    ::MapGenericMask(&mask, &mapping);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      granted |= mask & ~denied;
    } else {
      denied |= mask & ~granted;
    }
  }
  if (is_owner && !owner_rights_listed) granted |= (READ_CONTROL | WRITE_DAC) & ~denied;
  return granted;
}

class Win32AccessCheck final : public AccessCheck {
 public:
  hx::Result<Account> LookupAccount(const std::string& name) override {
    std::wstring wide = win32::Wide(name);
    if (const auto slash = wide.find(L'\\'); slash != std::wstring::npos) {
      const std::wstring host = wide.substr(0, slash);
      if (host != L"." && !SameText(host, ComputerName()))
        return hx::Fail(hx::kNotFound, "account " + name + ": not an account of this machine");
      wide = wide.substr(slash + 1);
    }
    if (wide.empty()) return hx::Fail(hx::kNotFound, "account \"" + name + "\": not found");
    auto found = LookUp(wide);
    if (!found) return std::unexpected(found.error());
    Account account;
    account.name = name;
    account.sid = found->first;
    account.group_sids = LocalGroupSids(wide);
    account.group_sids.push_back(kEveryone);
    account.group_sids.push_back(kAuthenticatedUsers);
    return account;
  }

  hx::Result<std::uint32_t> EffectiveAccess(const std::string& path,
                                            const Account& account) override {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(win32::NativePath(path).c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return std::unexpected(FileErrorFromWin32(rc, "security of", path));
    std::unique_ptr<void, LocalFreer> owned(sd);

    return Evaluate(owner, dacl, account);
  }
};

}  // namespace

hx::Result<std::uint32_t> AccessGrantedBy(const std::string& descriptor, const Account& account) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::Wide(descriptor).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr))
    return hx::Fail(hx::kInvalidArgument, "security descriptor \"" + descriptor + "\": not valid");
  std::unique_ptr<void, LocalFreer> owned(sd);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  return Evaluate(owner, present ? dacl : nullptr, account);
}

AccessCheck& DefaultAccessCheck() {
  static Win32AccessCheck check;
  return check;
}

}  // namespace hx::os
