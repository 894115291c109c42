// Windows errors of the file-security facilities: each keeps the system's own number beside its
// kind, so that the lines that print it show what the system said.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "os/file_error.h"

namespace hx::os {
namespace {

TEST(FileErrorWin32Test, KeepsTheSystemsNumberBesideItsKind) {
  const struct {
    DWORD code;
    std::error_code kind;
  } kCases[] = {
      {ERROR_FILE_NOT_FOUND, hx::kNotFound},          {ERROR_PATH_NOT_FOUND, kPathNotFound},
      {ERROR_INVALID_NAME, kPathNotFound},            {ERROR_DIRECTORY, kPathNotFound},
      {ERROR_BAD_NETPATH, kPathNotFound},             {ERROR_BAD_NET_NAME, kPathNotFound},
      {ERROR_ACCESS_DENIED, hx::kPermissionDenied},   {ERROR_SHARING_VIOLATION, kSharingViolation},
      {ERROR_LOCK_VIOLATION, kSharingViolation},      {ERROR_PRIVILEGE_NOT_HELD, kPrivilegeNotHeld},
      {ERROR_NOT_ALL_ASSIGNED, kPrivilegeNotHeld},    {ERROR_INVALID_HANDLE, hx::kIO},
      {ERROR_NOT_READY, hx::kIO},                     {ERROR_WRITE_PROTECT, hx::kIO},
      {ERROR_GEN_FAILURE, hx::kIO},                   {ERROR_UNEXP_NET_ERR, hx::kIO},
      {ERROR_NETNAME_DELETED, hx::kIO},               {ERROR_INVALID_PARAMETER, hx::kIO},
      {ERROR_NONE_MAPPED, hx::kIO},                   {ERROR_INVALID_OWNER, hx::kIO},
  };
  for (const auto& c : kCases) {
    const hx::Error err = FileErrorFromWin32(c.code, "open", "C:\\data\\a.txt");
    EXPECT_TRUE(hx::is(err, c.kind)) << c.code << ": " << err.message();
    EXPECT_EQ(std::to_string(WindowsErrorNumber(err)), std::to_string(c.code)) << err.message();
    EXPECT_EQ(WindowsErrorNumber(hx::wrap(err, "lock")), c.code);
    EXPECT_TRUE(err.message().starts_with("open C:\\data\\a.txt: ")) << err.message();
  }
}

}  // namespace
}  // namespace hx::os
