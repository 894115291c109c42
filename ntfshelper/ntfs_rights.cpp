/*
 * Maps granted access masks to the short rights text and changes owners, working through two
 * facilities passed in by reference. A rights query resolves the account, fetches its effective
 * mask for the native path and hands that mask to the mapping function, which also builds the
 * trace line. An owner change has a fixed order: account, administrators list, list replacement,
 * privilege on, owner, privilege off. The last three steps share one mutex.
 */
#include "ntfshelper/ntfs_rights.h"

#include <cstdio>
#include <mutex>

#include "os/file_error.h"
#include "platform/util/path.h"

namespace {

// The write, read and execute groups overlap: all three contain 0x00120000, and read and execute
// also share 0x80. One common bit therefore proves nothing, so each group is compared as a whole.
constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
constexpr std::uint32_t kFileGenericWrite = 0x00120116;
constexpr std::uint32_t kFileGenericRead = 0x00120089;
constexpr std::uint32_t kFileGenericExecute = 0x001200A0;
constexpr std::uint32_t kStandardRightsAll = 0x001F0000;
constexpr std::uint32_t kReadControl = 0x00020000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericRead = 0x80000000;

// True only if every bit of `bits` is set: 0x00120115 against 0x00120116 leaves 0x00120114, so the
// missing 0x2 makes it false.
bool holds(std::uint32_t mask, std::uint32_t bits) { return (mask & bits) == bits; }

std::string number(const hx::Error& err) { return std::to_string(hx::os::WindowsErrorNumber(err)); }

// Owner changes enable and disable one process-wide privilege.
std::mutex ownerChangeMutex;

}  // namespace

std::string accessMaskToRights(std::uint32_t mask, bool useStandard, std::string* trace) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", mask);
  std::string line = std::string("Effective Allowed Access Mask : 0x") + hex;
  std::string text;
  // A generic right counts by its single bit, a file group only when complete. 0x001F01BF lacks
  // 0x40 of full control, so it takes the else branch and becomes "wrx".
  if (holds(mask, kFileAllAccess) || (mask & kGenericAll) != 0) {
    line += " Val: FULL CONTROL ";
    text = "a";
  } else {
    if ((mask & kGenericWrite) != 0 || holds(mask, kFileGenericWrite)) {
      line += " Val: WRITE ";
      text += "w";
    }
    if ((mask & kGenericRead) != 0 || holds(mask, kFileGenericRead)) {
      line += " Val: READ ";
      text += "r";
    }
    if ((mask & kGenericExecute) != 0 || holds(mask, kFileGenericExecute)) {
      line += " Val: EXECUTE ";
      text += "x";
    }
  }
  // Runs only when no letter was found. The full standard set is tested first because it includes
  // read control: 0x001F0000 would otherwise give "wrx" instead of "a".
  if (useStandard && text.empty()) {
    if (holds(mask, kStandardRightsAll)) {
      line += " Val: STD FULL CONTROL";
      text = "a";
    } else if ((mask & kReadControl) != 0) {
      line += " Val: STD WRITE  Val: STD READ  Val: STD EXECUTE ";
      text = "wrx";
    }
  }
  if (trace != nullptr) *trace = line + " Final: " + text;
  return text;
}

NtfsRights::NtfsRights(hx::os::AccessCheck& access, hx::os::FileSecurity& security,
                       bool useStandard)
    : access_(access),
      security_(security),
      useStandard_(useStandard),
      logger_(Poco::Logger::get("HxNtfs")) {}

std::string NtfsRights::getUserRights(const std::string& path, const std::string& user) {
  auto account = access_.LookupAccount(user);
  if (!account) return {};
  auto mask = access_.EffectiveAccess(Nelvor::Util::nativePath(path), *account);
  if (!mask) {
    if (hx::is(mask.error(), hx::os::kCheckFailed)) {
      logger_.trace(mask.error().message());  // the failed call and its number
    } else {
      logger_.trace("Error Code: " + number(mask.error()) +
                    " Failed to load GetNamedSecurity Info for " + path);
    }
    return {};
  }
  std::string trace;
  std::string text = accessMaskToRights(*mask, useStandard_, &trace);
  logger_.trace(trace);
  return text;
}

bool NtfsRights::setOwner(const std::string& path, const std::string& user) {
  auto owner = access_.LookupAccount(user);
  if (!owner) {
    logger_.error("Failed to Lookup SID for : " + user);
    return false;
  }
  auto admins = security_.AdministratorsOnly();
  if (!admins) {
    logger_.error((hx::is(admins.error(), hx::os::kGroupSidFailed)
                       ? "AllocateAndInitializeSid (Admin) error : "
                       : "SetEntriesInAcl error : ") +
                  number(admins.error()));
    return false;
  }
  // The new list stays when a later step fails: nothing is put back.
  const std::string native = Nelvor::Util::nativePath(path);
  if (auto replaced = security_.ReplaceAccessList(native, *admins); !replaced) {
    logger_.error("SetNamedSecurityInfo to set Admin error : " + number(replaced.error()));
    return false;
  }
  // Held until the privilege is off again; otherwise another thread's switch-off could land
  // between this thread's switch-on and its SetOwner call.
  std::lock_guard guard(ownerChangeMutex);
  if (auto enabled = security_.EnableOwnerPrivilege(true); !enabled) {
    if (hx::is(enabled.error(), hx::os::kTokenNotOpened)) {
      logger_.error("OpenProcessToken Error : " + number(enabled.error()));
      return false;
    }
    logPrivilegeFailure(enabled.error());
    logger_.error("Failed to take RESTORE Name Privilege : " + number(enabled.error()));
    return false;
  }
  // The outcome is kept in a variable because the privilege must go off whether or not the owner
  // was set. A failed switch-off is logged but leaves the result unchanged.
  const bool set = security_.SetOwner(native, *owner).has_value();
  if (auto disabled = security_.EnableOwnerPrivilege(false); !disabled) {
    if (!hx::is(disabled.error(), hx::os::kTokenNotOpened)) logPrivilegeFailure(disabled.error());
    logger_.error("Failed to restore privilege level: " + number(disabled.error()));
  }
  return set;
}

// Both callers deal with kTokenNotOpened themselves, since the last branch would report it as an
// adjustment error.
void NtfsRights::logPrivilegeFailure(const hx::Error& err) {
  if (hx::is(err, hx::os::kPrivilegeUnknown)) {
    logger_.error("LookupPrivilegeValue error : " + number(err));
  } else if (hx::is(err, hx::os::kPrivilegeNotHeld)) {
    logger_.error("SetToken Privilege: Token does not have the specified privilege. : " +
                  number(err));
  } else {
    logger_.error("AdjustTokenPrivileges error : " + number(err));
  }
}
