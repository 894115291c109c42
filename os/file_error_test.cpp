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

}  // namespace
}  // namespace hx::os
