#include "setup/pkg/core/console.h"

#include <gtest/gtest.h>

#include "os/system_info.h"
#include "os/testing/fake_system_info.h"
#include "setup/pkg/core/system.h"

namespace hx::setup {
namespace {

// The console shows the tools' output as UTF-8 while the set-up lasts, and its earlier code page
// afterwards; a console already at UTF-8, and a process without a console, are left as they are.
TEST(ConsoleTest, OutputIsUtf8WhileTheSetUpLastsAndTheEarlierCodePageAfterIt) {
  const struct {
    unsigned earlier;
    unsigned during;
  } kCases[] = {{850, os::kUtf8CodePage},
                {1252, os::kUtf8CodePage},
                {os::kUtf8CodePage, os::kUtf8CodePage},
                {0, 0}};
  for (const auto& c : kCases) {
    os::testing::FakeSystemInfo info;
    info.console_code_page = c.earlier;
    ScopedSystem scoped({.system = &info});
    {
      const ConsoleSetup console = SetupConsole();
      EXPECT_EQ(info.ConsoleOutputCodePage(), c.during) << c.earlier;
    }
    EXPECT_EQ(info.ConsoleOutputCodePage(), c.earlier) << c.earlier;
  }
}

}  // namespace
}  // namespace hx::setup
