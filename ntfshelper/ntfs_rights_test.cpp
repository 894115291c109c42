/*
 * Checks the rights mapping and the owner change at three levels: the mask function alone, the
 * class over fakes, and the class over real files with POSIX ACLs. The fakes let a table inject a
 * failure at chosen steps and then compare the log, the access list, the owner and the privilege
 * use. The file tests create a temporary file with known ACL entries and go through the default
 * facilities. They skip themselves where ACLs are refused or the process cannot change owners, so
 * a green run does not prove that they ran.
 */
#include "ntfshelper/ntfs_rights.h"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "ntfshelper/testing/log_capture.h"
#include "os/access_check.h"
#include "os/file_security.h"
#include "os/testing/fake_access_check.h"
#include "os/testing/fake_file_security.h"

namespace {

namespace fs = std::filesystem;
using hx::ntfs::testing::LogCapture;

// Each mask is mapped with the standard-rights fallback off and on. The two columns differ only
// where no file right matches: 0x00120115 misses write by bit 0x2 and gives "", while its
// 0x00020000 bit gives "wrx" once the fallback is on.
TEST(AccessMaskToRightsTest, MapsMasksWithAndWithoutStandardRights) {
  const struct {
    std::uint32_t mask;
    const char* off;  // settings.usestandard other than "1"
    const char* on;   // settings.usestandard "1"
  } kCases[] = {
      {0x001F01FF, "a", "a"},                                // FILE_ALL_ACCESS
      {0x10000000, "a", "a"},                                // GENERIC_ALL
      {0x00120089 | 0x001200A0, "rx", "rx"},                 // read and execute
      {0x00120116 | 0x00120089 | 0x001200A0, "wrx", "wrx"},  // not full control
      {0x80000000, "r", "r"},                                // GENERIC_READ
      {0x40000000, "w", "w"},                                // GENERIC_WRITE
      {0x20000000, "x", "x"},                                // GENERIC_EXECUTE
      {0xE0000000, "wrx", "wrx"},
      {0x00120116, "w", "w"},
      {0x00120115, "", "wrx"},  // one bit short of write; read control
      {0, "", ""},
      {0x00020000, "", "wrx"},     // READ_CONTROL
      {0x001F0000, "", "a"},       // STANDARD_RIGHTS_ALL
      {0x001F01BF, "wrx", "wrx"},  // all but FILE_DELETE_CHILD
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(accessMaskToRights(c.mask, false), c.off) << std::hex << c.mask;
    EXPECT_EQ(accessMaskToRights(c.mask, true), c.on) << std::hex << c.mask;
  }
}

// Whole lines are compared, so the spacing counts: "FULL CONTROL " ends in a blank and leaves two
// before "Final:", while "STD FULL CONTROL" has none and leaves one.
TEST(AccessMaskToRightsTest, TraceLineNamesEachPiece) {
  std::string trace;
  accessMaskToRights(0x001F01FF, false, &trace);
  EXPECT_EQ(trace, "Effective Allowed Access Mask : 0x1f01ff Val: FULL CONTROL  Final: a");
  accessMaskToRights(0x00120089 | 0x001200A0, false, &trace);
  EXPECT_EQ(trace, "Effective Allowed Access Mask : 0x1200a9 Val: READ  Val: EXECUTE  Final: rx");
  accessMaskToRights(0x00020000, true, &trace);
  EXPECT_EQ(trace,
            "Effective Allowed Access Mask : 0x20000 Val: STD WRITE  Val: STD READ  Val: STD "
            "EXECUTE  Final: wrx");
  accessMaskToRights(0x001F0000, true, &trace);
  EXPECT_EQ(trace, "Effective Allowed Access Mask : 0x1f0000 Val: STD FULL CONTROL Final: a");
}

// The granted 0x00120089 is the complete read group, hence "r". The empty answer for the missing
// path comes with a trace line that carries number 2.
TEST(NtfsRightsTest, AnswersFromTheAccessCheck) {
  LogCapture log;
  hx::os::testing::FakeAccessCheck access;
  hx::os::testing::FakeFileSecurity security;
  access.AddAccount("ann", 1000);
  access.Grant("/srv/a.txt", "ann", 0x00120089);
  NtfsRights rights(access, security, false);
  EXPECT_EQ(rights.getUserRights("/srv/a.txt", "ann"), "r");
  EXPECT_EQ(rights.getUserRights("\\srv\\a.txt", "ann"), "r");  // Windows form, made native
  EXPECT_EQ(rights.getUserRights("/srv/a.txt", "nobody-here"), "");
  EXPECT_EQ(rights.getUserRights("/srv/missing.txt", "ann"), "");
  EXPECT_TRUE(log.has("Error Code: 2 Failed to load GetNamedSecurity Info for /srv/missing.txt"));
  EXPECT_EQ(log.count("Error Code: "), 1);  // an unknown account is not logged
}

// An error of a failed Windows call: its kind, the system's number and, where the step needs
// telling apart, the step's own kind.
hx::Error WindowsFailure(std::error_code kind, std::uint32_t number,
                         std::optional<std::error_code> step = std::nullopt) {
  // The kinds are layered on one error, so hx::is can match the step while the number stays
  // readable: kIO with 8 and kGroupSidFailed selects the AllocateAndInitializeSid line and ends it
  // with 8.
  hx::Error err = hx::also(hx::Error(kind, "call failed"), hx::os::WindowsErrorCode(number));
  return step ? hx::also(err, *step) : err;
}

// Each failed step logs its own line with the system's number, and once the access list was
// replaced the path keeps the new one: nothing is put back.
TEST(NtfsRightsTest, OwnerChangeLogsEachFailedStepAndKeepsTheNewList) {
  using hx::os::testing::FileSecurityFaults;
  // The rows follow the order of steps in setOwner. The expected list shows how far a run got:
  // "earlier" means it stopped before the replacement, "administrators" that it got past it. A new
  // step needs its row at the matching place.
  const struct {
    const char* name;
    std::string path;
    std::string user;
    FileSecurityFaults faults;
    bool result;
    std::vector<std::string> lines;  // the error lines, in order
    std::string list;                // the path's access list afterwards
  } kCases[] = {
      {"unknown account", "/srv/a.txt", "bob", {}, false, {"Failed to Lookup SID for : bob"},
       "earlier"},
      {"group SID", "/srv/a.txt", "ann",
       {.administrators = WindowsFailure(hx::kIO, 8, hx::os::kGroupSidFailed)}, false,
       {"AllocateAndInitializeSid (Admin) error : 8"}, "earlier"},
      {"new list", "/srv/a.txt", "ann", {.administrators = WindowsFailure(hx::kIO, 87)}, false,
       {"SetEntriesInAcl error : 87"}, "earlier"},
      {"list written", "/srv/missing.txt", "ann", {}, false,
       {"SetNamedSecurityInfo to set Admin error : 2"}, ""},
      {"token", "/srv/a.txt", "ann",
       {.enable = WindowsFailure(hx::kPermissionDenied, 5, hx::os::kTokenNotOpened)}, false,
       {"OpenProcessToken Error : 5"}, "administrators"},
      {"privilege lookup", "/srv/a.txt", "ann",
       {.enable = WindowsFailure(hx::kIO, 1313, hx::os::kPrivilegeUnknown)}, false,
       {"LookupPrivilegeValue error : 1313", "Failed to take RESTORE Name Privilege : 1313"},
       "administrators"},
      {"privilege not held", "/srv/a.txt", "ann",
       {.enable = WindowsFailure(hx::os::kPrivilegeNotHeld, 1300)}, false,
       {"SetToken Privilege: Token does not have the specified privilege. : 1300",
        "Failed to take RESTORE Name Privilege : 1300"},
       "administrators"},
      {"token adjustment", "/srv/a.txt", "ann", {.enable = WindowsFailure(hx::kIO, 6)}, false,
       {"AdjustTokenPrivileges error : 6", "Failed to take RESTORE Name Privilege : 6"},
       "administrators"},
      {"privilege back", "/srv/a.txt", "ann",
       {.disable = WindowsFailure(hx::os::kPrivilegeNotHeld, 1300)}, true,
       {"SetToken Privilege: Token does not have the specified privilege. : 1300",
        "Failed to restore privilege level: 1300"},
       "administrators"},
      {"owner set", "/srv/a.txt", "ann", {}, true, {}, "administrators"},
  };
  // Log and fakes are built anew for each row, so neither faults nor lines carry over into the
  // next one.
  for (const auto& c : kCases) {
    LogCapture log;
    hx::os::testing::FakeAccessCheck access;
    hx::os::testing::FakeFileSecurity security;
    access.AddAccount("ann", 1000);
    security.AddPath("/srv/a.txt", {"earlier"});
    security.SetFaults(c.faults);
    NtfsRights rights(access, security, false);
    EXPECT_EQ(rights.setOwner(c.path, c.user), c.result) << c.name;
    EXPECT_EQ(log.lines(), c.lines) << c.name;
    EXPECT_EQ(security.ListOf(c.path).value_or(hx::os::AccessList{}).bytes, c.list) << c.name;
    // The fake path starts without an owner, so having one afterwards must coincide with success.
    EXPECT_EQ(security.OwnerOf(c.path).has_value(), c.result) << c.name;
    // The privilege is given back whenever it was taken.
    EXPECT_EQ(security.disables(), c.result ? 1 : 0) << c.name;
  }
}

// Real files, real ACL entries, the real owner change.
class NtfsRightsFileTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time apart. The
  // unnamed stream closes at the end of its statement, so the file exists before its ACL is set.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ntfs_rights_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "report.txt").string();
    std::ofstream(file_) << "x";
    acl_t acl = acl_from_text("u::rw-,u:daemon:rw-,g::r--,g:nogroup:r--,m::rw-,o::---");
    // errno is read only after a failed call, and before acl_free could change it. Errors other
    // than ENOTSUP do not cause a skip; the tests then run and their checks have to show the
    // problem.
    refused_ = acl_set_file(file_.c_str(), ACL_TYPE_ACCESS, acl) != 0 && errno == ENOTSUP;
    acl_free(acl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives the ACL as one comma-separated line. With no options set, the tags are written out in
  // full, as in "user::---", unlike the short form used in SetUp. The text from libacl must be
  // released with acl_free, so it is copied first.
  std::string aclText() const {
    acl_t acl = acl_get_file(file_.c_str(), ACL_TYPE_ACCESS);
    char* text = acl_to_any_text(acl, nullptr, ',', 0);
    std::string out = text;
    acl_free(text);
    acl_free(acl);
    return out;
  }

  fs::path dir_;
  std::string file_;
  bool refused_ = false;
};

// Each account is matched by a different kind of entry: daemon by its named user entry rw-, nobody
// through the group nogroup with r--, and bin by the entry for others, which grants nothing. The
// answer for daemon is "wr" because the rights text puts "w" first.
TEST_F(NtfsRightsFileTest, RightsOfAccountsOnARealFile) {
  if (refused_) GTEST_SKIP() << "the file system of " << dir_ << " refuses ACLs";
  NtfsRights rights(hx::os::DefaultAccessCheck(), hx::os::DefaultFileSecurity(), false);
  EXPECT_EQ(rights.getUserRights(file_, "daemon"), "wr");
  EXPECT_EQ(rights.getUserRights(file_, "nobody"), "r");
  EXPECT_EQ(rights.getUserRights(file_, "bin"), "");
}

// Runs the change twice on the same file, first with a failing privilege step and then with the
// real facilities, so the second run starts from a list that was already replaced.
TEST_F(NtfsRightsFileTest, OwnerChangeOnARealFile) {
  if (refused_) GTEST_SKIP() << "the file system of " << dir_ << " refuses ACLs";
  // Tries the privilege for real, because without it the successful half of the test could not
  // pass.
  if (!hx::os::DefaultFileSecurity().EnableOwnerPrivilege(true)) {
    GTEST_SKIP() << "this process cannot change owners";
  }
  LogCapture log;
  // Administrators appear here as the group root, the only named entry. The owner, the owning
  // group and others are left with no rights.
  const std::string administrators = "user::---,group::---,group:root:rwx,mask::rwx,other::---";
  // The privilege step fails: the file keeps the new access list and its owner.
  hx::os::testing::FileSecurityWithFaults faulty(hx::os::DefaultFileSecurity());
  // No Windows number is attached to this error, unlike those from WindowsFailure, so the 1300
  // expected in the log has to follow from the kind alone.
  faulty.SetFaults({.enable = hx::Error(hx::os::kPrivilegeNotHeld, "privilege not held")});
  NtfsRights failing(hx::os::DefaultAccessCheck(), faulty, false);
  EXPECT_FALSE(failing.setOwner(file_, "daemon"));
  EXPECT_EQ(aclText(), administrators);
  EXPECT_TRUE(log.has("Failed to take RESTORE Name Privilege : 1300"));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // This process created the file, so its effective user id is the owner to be found unchanged.
  EXPECT_EQ(st.st_uid, ::geteuid());

  NtfsRights rights(hx::os::DefaultAccessCheck(), hx::os::DefaultFileSecurity(), false);
  EXPECT_TRUE(rights.setOwner(file_, "daemon"));
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);  // daemon
  EXPECT_EQ(aclText(), administrators);
  // The account lookup comes first in setOwner, so an unknown name fails before the file is
  // touched.
  EXPECT_FALSE(rights.setOwner(file_, "no-such-account-here"));
}

}  // namespace
