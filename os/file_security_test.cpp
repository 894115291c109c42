/*
 * Tries the Linux FileSecurity on a real file whose access ACL starts with named user and group
 * entries. The fixture makes the file anew for each test, and AclText() reads ACLs straight from
 * libacl, so the results are not judged by the code under test alone. Tests skip where the file
 * system refuses ACLs or the process may not change owners.
 */
#include "os/file_security.h"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/file_error.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;
using hx::testing::ErrorIs;

// Options 0 print names where the implementation prints numbers, so group 0 shows as
// "group:root:rwx" here and as "group:0:rwx" in an AccessList.
std::string AclText(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "<none>";
  char* text = acl_to_any_text(acl, nullptr, ',', 0);
  std::string out = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return out;
}

class FileSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("file_security_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "data.txt").string();
    std::ofstream(file_) << "x";
    acl_t acl = acl_from_text("u::rw-,u:daemon:r--,g::r--,g:nogroup:rw-,m::rw-,o::---");
    const int rc = acl_set_file(file_.c_str(), ACL_TYPE_ACCESS, acl);
    // errno is read before acl_free can change it. Only ENOTSUP counts as a refusal; after another
    // failure the round-trip test still runs.
    refused_ = rc != 0 && errno == ENOTSUP;
    acl_free(acl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string file_;
  bool refused_ = false;
};

TEST_F(FileSecurityTest, AccessListsRoundTrip) {
  if (refused_) GTEST_SKIP() << "the file system of " << dir_ << " refuses ACLs";
  FileSecurity& security = DefaultFileSecurity();
  const std::string before = AclText(file_);
  auto saved = security.ReadAccessList(file_);
  HX_ASSERT_OK(saved);
  auto admins = security.AdministratorsOnly();
  HX_ASSERT_OK(admins);
  // This list has neither the daemon nor the nogroup entry, so getting them back below proves that
  // the saved list held them.
  HX_ASSERT_OK(security.ReplaceAccessList(file_, *admins));
  EXPECT_EQ(AclText(file_), "user::---,group::---,group:root:rwx,mask::rwx,other::---");
  HX_ASSERT_OK(security.ReplaceAccessList(file_, *saved));
  EXPECT_EQ(AclText(file_), before);
  // The owner-only list takes the named entries away and leaves mode 0600.
  auto owner = security.OwnerOnly();
  HX_ASSERT_OK(owner);
  HX_ASSERT_OK(security.ReplaceAccessList(file_, *owner));
  EXPECT_EQ(AclText(file_), "user::rw-,group::---,other::---");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Setting an access ACL also sets the mode bits: rw- for the owner is 6, and the empty group and
  // other entries give 0 and 0.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Equality of the bytes holds because both lists were rendered by the same code.
  EXPECT_EQ(security.ReadAccessList(file_), *owner);
}

TEST_F(FileSecurityTest, SetsTheOwnerWithThePrivilege) {
  FileSecurity& security = DefaultFileSecurity();
  auto privilege = security.EnableOwnerPrivilege(true);
  // A process without the capability still checks the refusal before it skips.
  if (!privilege) {
    EXPECT_THAT(privilege, ErrorIs(kPrivilegeNotHeld));
    EXPECT_EQ(WindowsErrorNumber(privilege.error()), 1300u);
    GTEST_SKIP() << "this process cannot change owners: " << privilege.error().message();
  }
  // SetOwner() uses the numeric user here, not the name, so user 1 is what stat must show.
  Account daemon{.name = "daemon", .user = 1, .group = 1, .groups = {1}};
  HX_ASSERT_OK(security.SetOwner(file_, daemon));
  HX_EXPECT_OK(security.EnableOwnerPrivilege(false));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);
  // The privilege was given back above, which changes nothing on Linux, so the missing file is
  // what makes this call fail.
  EXPECT_THAT(security.SetOwner((dir_ / "missing").string(), daemon), ErrorIs(hx::kNotFound));
}

TEST_F(FileSecurityTest, MissingPathsAreNotFound) {
  EXPECT_THAT(DefaultFileSecurity().ReadAccessList((dir_ / "missing").string()),
              ErrorIs(hx::kNotFound));
  // Here the folder "a" is missing too, not just the last name, and that must give a different
  // error kind from the case above.
  EXPECT_THAT(DefaultFileSecurity().ReadAccessList((dir_ / "a" / "b").string()),
              ErrorIs(kPathNotFound));
}

}  // namespace
}  // namespace hx::os
