// Access lists and owners on Windows, in the text form of security descriptors (SDDL).
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <fstream>
#include <string>

#include "os/access_check.h"
#include "os/file_error.h"
#include "os/file_security.h"
#include "os/testing/platform.h"
#include "os/testing/temp_dir.h"
#include "os/win32_util.h"
#include "pkg/errors/testing.h"
#include "pkg/testenv/matchers.h"

namespace hx::os {
namespace {

using hx::testing::ErrorIs;

// The owner of `path` as a SID text, "" when it cannot be read.
std::string OwnerOf(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(win32::Wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "";
  wchar_t* text = nullptr;
  std::string out;
  if (::ConvertSidToStringSidW(owner, &text)) {
    out = win32::Utf8(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// The SID text of this process's user, "" when it cannot be read.
std::string ProcessUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  std::string out;
  wchar_t* text = nullptr;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    out = win32::Utf8(text);
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}

class FileSecurityWin32Test : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(file_) << "x"; }

  testing::TempDir tmp_{"file_security_test"};
  std::string file_ = tmp_.Path("data.txt");
};

TEST_F(FileSecurityWin32Test, AccessListsRoundTrip) {
  FileSecurity& security = DefaultFileSecurity();
  auto saved = security.ReadAccessList(file_);
  HX_ASSERT_OK(saved);
  EXPECT_TRUE(saved->bytes.starts_with("D:")) << saved->bytes;
  auto admins = security.AdministratorsOnly();
  HX_ASSERT_OK(admins);
  // One explicit entry, full control for the Administrators, neither protected nor inherited.
  EXPECT_EQ(admins->bytes, "D:(A;;GA;;;BA)");
  HX_ASSERT_OK(security.ReplaceAccessList(file_, *admins));
  EXPECT_THAT(security.ReplaceAccessList(file_, AccessList{"no list"}),
              ErrorIs(hx::kInvalidArgument));
  HX_SKIP_UNDER_WINE("access lists are not stored");
  auto now = security.ReadAccessList(file_);
  HX_ASSERT_OK(now);
  // What the folder passes on stays beside the one explicit entry.
  EXPECT_NE(now->bytes.find("(A;;GA;;;BA)"), std::string::npos) << now->bytes;
  HX_ASSERT_OK(security.ReplaceAccessList(file_, *saved));
  EXPECT_EQ(security.ReadAccessList(file_), *saved);
}

// The owner-only list: full control for the process's own user, protected from what the folder
// passes on; nothing else can open the file.
TEST_F(FileSecurityWin32Test, OwnerOnlyKeepsEveryoneElseOut) {
  FileSecurity& security = DefaultFileSecurity();
  const std::string me = ProcessUserSid();
  ASSERT_FALSE(me.empty());
  auto owner = security.OwnerOnly();
  HX_ASSERT_OK(owner);
  // The user by its SID, or by its SDDL alias where it has one (the built-in administrator).
  EXPECT_THAT(owner->bytes, ::testing::AnyOf(::testing::Eq("D:P(A;;GA;;;" + me + ")"),
                                             hx::testenv::MatchesPattern(R"(D:P\(A;;GA;;;[A-Z]{2}\))")))
      << me;
  HX_ASSERT_OK(security.ReplaceAccessList(file_, *owner));
  HX_SKIP_UNDER_WINE("access lists are not stored");
  auto now = security.ReadAccessList(file_);
  HX_ASSERT_OK(now);
  EXPECT_EQ(now->bytes, "D:P(A;;FA;;;" + owner->bytes.substr(12));
}

TEST_F(FileSecurityWin32Test, SetsTheOwnerWithThePrivilege) {
  FileSecurity& security = DefaultFileSecurity();
  auto privilege = security.EnableOwnerPrivilege(true);
  if (!privilege) {
    EXPECT_THAT(privilege, ErrorIs(kPrivilegeNotHeld));
    EXPECT_EQ(WindowsErrorNumber(privilege.error()), 1300u);
    GTEST_SKIP() << "this process cannot change owners: " << privilege.error().message();
  }
  auto users = DefaultAccessCheck().LookupAccount("Users");
  HX_ASSERT_OK(users);
  HX_ASSERT_OK(security.SetOwner(file_, *users));
  HX_EXPECT_OK(security.EnableOwnerPrivilege(false));
  EXPECT_THAT(security.SetOwner(tmp_.Path("missing"), *users), ErrorIs(hx::kNotFound));
  HX_SKIP_UNDER_WINE("owners are not stored");
  EXPECT_EQ(OwnerOf(file_), "S-1-5-32-545");
}

TEST_F(FileSecurityWin32Test, MissingPathsAreNotFound) {
  EXPECT_THAT(DefaultFileSecurity().ReadAccessList(tmp_.Path("missing")), ErrorIs(hx::kNotFound));
  EXPECT_THAT(DefaultFileSecurity().ReadAccessList(tmp_.Path("a/b")), ErrorIs(kPathNotFound));
}

}  // namespace
}  // namespace hx::os
