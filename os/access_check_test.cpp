/*
 * Checks the access answers against real files and the machine's own account database. The fixture
 * gives each process its own folder, creates files with a given ACL and records whether the file
 * system refused it. The tests look an account up first and pass the result to the access query,
 * as callers do. They rely on the accounts daemon, bin, nobody and sys being present.
 */
#include "os/access_check.h"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/file_error.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;
using hx::testing::ErrorIs;
using hx::testing::IsOkAndHolds;

// The rights an owner holds beyond rwx: 0x000D0040, which together with the three generic masks
// (0x001201BF) makes kFileAllAccess, 0x001F01FF.
constexpr std::uint32_t kOwnerExtras = kDelete | kWriteDac | kWriteOwner | kFileDeleteChild;

// A temporary folder of files carrying ACL entries for accounts every Debian system has.
class AccessCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("access_check_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A new file with `acl_text`; false (and a skip) where the file system refuses ACLs.
  std::string File(const std::string& name, const char* acl_text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "x";
    acl_t acl = acl_from_text(acl_text);
    EXPECT_NE(acl, nullptr) << acl_text;
    const int rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    // Saved at once, since acl_free may change errno before it is examined.
    const int err = errno;
    acl_free(acl);
    // ENOTSUP is the one failure tolerated here; the test that asked for the file must check
    // refused_ and skip.
    if (rc != 0) refused_ = err == ENOTSUP;
    EXPECT_TRUE(rc == 0 || refused_) << std::strerror(err);
    return path;
  }

  // The effective user owns the files the tests create, so this name stands for the owner in the
  // cases.
  static std::string Me() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
  }

  fs::path dir_;
  bool refused_ = false;
};

TEST_F(AccessCheckTest, EvaluatesOwnerEntriesGroupsAndMask) {
  // With the mask rw-, bin's rwx comes out as 7 & 6 = 6, and nobody's r-- through nogroup stays 4.
  // The account sys matches no named entry and gets the empty other entry.
  const std::string shared =
      File("shared.txt", "u::rw-,u:daemon:rw-,u:bin:rwx,g::---,g:nogroup:r--,m::rw-,o::---");
  const std::string mine = File("mine.txt", "u::rwx,g::---,o::---");
  if (refused_) GTEST_SKIP() << "the file system of " << dir_ << " refuses ACLs";
  const struct {
    std::string path;
    std::string account;
    std::uint32_t want;
  } kCases[] = {
      {shared, "daemon", kFileGenericRead | kFileGenericWrite},
      {shared, "bin", kFileGenericRead | kFileGenericWrite},  // execute is masked out
      {shared, "nobody", kFileGenericRead},                   // through the group nogroup
      {shared, "sys", 0},                                     // other
      {shared, Me(), kFileGenericRead | kFileGenericWrite | kOwnerExtras},  // the owner
      {mine, Me(), kFileAllAccess},  // an owner with rwx has full control
      {mine, "daemon", 0},
  };
  for (const auto& c : kCases) {
    auto account = DefaultAccessCheck().LookupAccount(c.account);
    HX_ASSERT_OK(account);
    EXPECT_THAT(DefaultAccessCheck().EffectiveAccess(c.path, *account), IsOkAndHolds(c.want))
        << c.account << " on " << c.path;
  }
}

TEST_F(AccessCheckTest, LooksAccountsUpOnThisMachineOnly) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto plain = DefaultAccessCheck().LookupAccount("daemon");
  HX_ASSERT_OK(plain);
  EXPECT_FALSE(plain->groups.empty());
  for (const std::string& name : {std::string(host) + "\\daemon", std::string(".\\daemon")}) {
    auto qualified = DefaultAccessCheck().LookupAccount(name);
    HX_ASSERT_OK(qualified);
    EXPECT_EQ(qualified->user, plain->user) << name;
  }
  // The first and last names are refused before the account database is asked, because their local
  // part comes out empty; the middle one is searched for and not found.
  for (const char* name : {"otherhost\\daemon", "no-such-account-here", ""}) {
    EXPECT_THAT(DefaultAccessCheck().LookupAccount(name), ErrorIs(hx::kNotFound)) << name;
  }
}

TEST_F(AccessCheckTest, MissingPathsCarryTheirWindowsNumbers) {
  auto account = DefaultAccessCheck().LookupAccount("daemon");
  HX_ASSERT_OK(account);
  // The parent folder exists here but not for "a/b" below. stat reports ENOENT for both, so the
  // expected numbers 2 and 3 depend on telling a missing file from a missing folder.
  auto missing = DefaultAccessCheck().EffectiveAccess((dir_ / "missing").string(), *account);
  ASSERT_FALSE(missing);
  EXPECT_EQ(WindowsErrorNumber(missing.error()), 2u);
  auto no_folder = DefaultAccessCheck().EffectiveAccess((dir_ / "a" / "b").string(), *account);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(WindowsErrorNumber(no_folder.error()), 3u);
}

TEST(MaskOfPermissionsTest, MapsBitsToGenericRights) {
  EXPECT_EQ(MaskOfPermissions(0, false), 0u);
  EXPECT_EQ(MaskOfPermissions(5, false), kFileGenericRead | kFileGenericExecute);
  EXPECT_EQ(MaskOfPermissions(7, false) | kOwnerExtras, kFileAllAccess);
  EXPECT_EQ(MaskOfPermissions(7, true), kFileAllAccess);
  // Ownership alone grants the extra rights, even with no permission bit set.
  EXPECT_EQ(MaskOfPermissions(0, true), kOwnerExtras);
}

}  // namespace
}  // namespace hx::os
