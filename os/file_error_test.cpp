#include "os/file_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace hx::os {
namespace {

TEST(FileErrorTest, MapsErrnoToKindsAndWindowsNumbers) {
  const struct {
    int err;
    std::string path;
    std::error_code kind;
    std::uint32_t windows;
  } kCases[] = {
      {ENOENT, "/tmp/surely-missing-file", hx::kNotFound, 2},
      {ENOENT, "/surely-missing-folder/file", kPathNotFound, 3},
      {ENOTDIR, "/etc/passwd/x", kPathNotFound, 3},
      {EACCES, "/x", hx::kPermissionDenied, 5},
      {EISDIR, "/tmp", hx::kPermissionDenied, 5},
      {EWOULDBLOCK, "/x", kSharingViolation, 32},
      {EIO, "/x", hx::kIO, 31},
  };
  for (const auto& c : kCases) {
    const hx::Error err = FileError(c.err, "open", c.path);
    EXPECT_TRUE(hx::is(err, c.kind)) << std::strerror(c.err) << " " << err.message();
    EXPECT_EQ(WindowsErrorNumber(err), c.windows) << err.message();
    EXPECT_EQ(err.message(), "open " + c.path + ": " + std::strerror(c.err));
  }
  EXPECT_EQ(WindowsErrorNumber(hx::Error(kPrivilegeNotHeld, "x")), 1300u);
}

// A number the error carries is the one printed, whatever its kind, also under added context.
TEST(FileErrorTest, CarriedWindowsNumberWins) {
  for (std::uint32_t number : {33u, 123u, 1314u, 31u, 0xC0000022u}) {
    const hx::Error err = hx::also(FileError(ENOENT, "open", "/x/y"), WindowsErrorCode(number));
    EXPECT_EQ(WindowsErrorNumber(err), number);
    EXPECT_EQ(WindowsErrorNumber(hx::wrap(err, "lock")), number);
    EXPECT_TRUE(hx::is(err, kPathNotFound)) << "the kind stays";
    EXPECT_EQ(err.message(), "open /x/y: " + std::string(std::strerror(ENOENT)));
  }
}

}  // namespace
}  // namespace hx::os
