// The shell's "open" on Windows. Only refusals are checked here: a success would start the
// desktop's programs.
#include <gtest/gtest.h>

#include <filesystem>

#include "os/shell_opener.h"
#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

TEST(ShellOpenerWin32Test, AMissingTargetIsNotFound) {
  testing::TempDir tmp("hx-shell");
  const std::string missing = (std::filesystem::path(tmp.path()) / "missing.txt").string();
  EXPECT_THAT(DefaultShellOpener().Open(missing), hx::testing::ErrorIs(hx::kNotFound));
}

}  // namespace
}  // namespace hx::os
