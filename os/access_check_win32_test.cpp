// Accounts and effective rights on Windows: access lists written in their text form (SDDL) and
// evaluated for accounts every Windows machine has.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "os/access_check.h"
#include "os/file_error.h"
#include "os/file_security.h"
#include "os/testing/platform.h"
#include "os/testing/temp_dir.h"
#include "os/win32_util.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

using hx::testing::ErrorIs;
using hx::testing::IsOkAndHolds;

std::string Me() {
  wchar_t buf[256];
  DWORD n = 256;
  return ::GetUserNameW(buf, &n) ? win32::Utf8(std::wstring_view(buf, n - 1)) : "";
}

std::string Computer() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  return ::GetComputerNameW(buf, &n) ? win32::Utf8(std::wstring_view(buf, n)) : "";
}

TEST(AccessCheckWin32Test, LooksAccountsUpOnThisComputer) {
  auto& check = DefaultAccessCheck();
  auto me = check.LookupAccount(Me());
  HX_ASSERT_OK(me);
  EXPECT_TRUE(me->sid.starts_with("S-1-5-")) << me->sid;
  for (const std::string& name : {Computer() + "\\" + Me(), ".\\" + Me()}) {
    auto qualified = check.LookupAccount(name);
    HX_ASSERT_OK(qualified);
    EXPECT_EQ(qualified->sid, me->sid) << name;
  }
  auto admins = check.LookupAccount("Administrators");
  HX_ASSERT_OK(admins);
  EXPECT_EQ(admins->sid, "S-1-5-32-544");
  EXPECT_THAT(check.LookupAccount("no-such-account-here"), ErrorIs(hx::kNotFound));
}

TEST(AccessCheckWin32Test, MissingPathsCarryTheirWindowsNumbers) {
  testing::TempDir tmp("access_check_test");
  auto account = DefaultAccessCheck().LookupAccount(Me());
  HX_ASSERT_OK(account);
  auto missing = DefaultAccessCheck().EffectiveAccess(tmp.Path("missing"), *account);
  ASSERT_FALSE(missing);
  EXPECT_EQ(WindowsErrorNumber(missing.error()), 2u) << missing.error().message();
  auto no_folder = DefaultAccessCheck().EffectiveAccess(tmp.Path("a/b"), *account);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(WindowsErrorNumber(no_folder.error()), 3u) << no_folder.error().message();
}

// wine 8.0 has AuthzInitializeResourceManager, AuthzInitializeContextFromSid and AuthzAccessCheck
// as stubs that fail with ERROR_CALL_NOT_IMPLEMENTED (120).
constexpr char kNoAuthz[] = "wine's Authz calls are stubs (ERROR_CALL_NOT_IMPLEMENTED)";

TEST(AccessCheckWin32Test, TheCreatorOfAFileMayReadIt) {
  HX_SKIP_UNDER_WINE(kNoAuthz);
  testing::TempDir tmp("access_check_test");
  const std::string file = tmp.Path("mine.txt");
  std::ofstream(file) << "x";
  auto me = DefaultAccessCheck().LookupAccount(Me());
  HX_ASSERT_OK(me);
  auto rights = DefaultAccessCheck().EffectiveAccess(file, *me);
  HX_ASSERT_OK(rights);
  EXPECT_EQ(*rights & kFileGenericRead, kFileGenericRead);
}

// wine stands where the check cannot be made: the failed call and its number come back.
TEST(AccessCheckWin32Test, AFailedCheckNamesItsCall) {
  if (!win32::UnderWine()) GTEST_SKIP() << "the system's Authz check answers here";
  auto me = DefaultAccessCheck().LookupAccount(Me());
  HX_ASSERT_OK(me);
  auto granted = AccessGrantedBy("O:BAD:P(A;;FR;;;WD)", *me);
  ASSERT_THAT(granted, ErrorIs(kCheckFailed));
  EXPECT_EQ(granted.error().message(), "Failed to load AuthzInitializeResourceManager Info120");
}

// The check itself, on descriptors given as text, for the test's own account (a member of
// Everyone, which the system adds to every context).
TEST(AccessCheckWin32Test, DescriptorsGrantInTheOrderOfTheirEntries) {
  HX_SKIP_UNDER_WINE(kNoAuthz);
  auto me = DefaultAccessCheck().LookupAccount(Me());
  HX_ASSERT_OK(me);
  const std::string sid = me->sid;
  constexpr std::uint32_t kOwnerImplied = 0x00020000 | kWriteDac;  // READ_CONTROL, WRITE_DAC
  const struct {
    std::string descriptor;
    std::uint32_t want;
  } kCases[] = {
      {"O:BAD:P(A;;FR;;;" + sid + ")", kFileGenericRead},
      {"O:BAD:P(A;;FA;;;WD)", kFileAllAccess},  // through Everyone
      {"O:BAD:P(D;;FW;;;WD)(A;;FA;;;" + sid + ")", kFileAllAccess & ~kFileGenericWrite},
      {"O:BAD:P(A;;FA;;;WD)(D;;FW;;;" + sid + ")", kFileAllAccess},  // granted before the denial
      {"O:BAD:P(A;;FR;;;" + sid + ")(A;;FW;;;WD)", kFileGenericRead | kFileGenericWrite},
      {"O:BAD:P(A;IO;FA;;;WD)", 0},  // for what a folder holds only
      {"O:BAD:P", 0},                // an empty list grants nothing
      {"O:" + sid + "D:P(A;;FR;;;WD)", kFileGenericRead | kOwnerImplied},
      {"O:" + sid + "D:P(A;;FR;;;OW)", kFileGenericRead},  // owner rights replace them
      {"O:BAD:NO_ACCESS_CONTROL", kFileAllAccess},
  };
  for (const auto& c : kCases) {
    EXPECT_THAT(AccessGrantedBy(c.descriptor, *me), IsOkAndHolds(c.want)) << c.descriptor;
  }
  EXPECT_THAT(AccessGrantedBy("no descriptor", *me), ErrorIs(hx::kInvalidArgument));
}

// The built-in Users group owns none of these files, so only the entries speak.
TEST(AccessCheckWin32Test, EntriesAreEvaluatedInOrder) {
  HX_SKIP_UNDER_WINE("access lists are not stored, and the Authz calls are stubs");
  testing::TempDir tmp("access_check_test");
  auto users = DefaultAccessCheck().LookupAccount("Users");
  HX_ASSERT_OK(users);
  const struct {
    const char* list;
    std::uint32_t want;
  } kCases[] = {
      {"D:P(A;;FR;;;BU)", kFileGenericRead},
      {"D:P(A;;FA;;;WD)", kFileAllAccess},  // through Everyone
      {"D:P(D;;FW;;;WD)(A;;FA;;;BU)", kFileAllAccess & ~kFileGenericWrite},
      {"D:P(A;;FA;;;WD)(D;;FW;;;BU)", kFileAllAccess},  // granted before the denial
      {"D:P(A;IO;FA;;;BU)", 0},                         // for what a folder holds only
      {"D:P(A;;FA;;;BA)", 0},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string file = tmp.Path("f" + std::to_string(n++));
    std::ofstream(file) << "x";
    HX_ASSERT_OK(DefaultFileSecurity().ReplaceAccessList(file, AccessList{c.list}));
    EXPECT_THAT(DefaultAccessCheck().EffectiveAccess(file, *users), IsOkAndHolds(c.want)) << c.list;
    // Give the test's own account full control again, so the folder can go.
    HX_EXPECT_OK(DefaultFileSecurity().ReplaceAccessList(file, AccessList{"D:(A;;FA;;;WD)"}));
  }
}

}  // namespace
}  // namespace hx::os
