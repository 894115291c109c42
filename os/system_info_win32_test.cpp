// The console's output code page on Windows. Under ctest the program has no console (its
// output goes to pipes): scripts/win-console-test.sh runs this test on a terminal, where wine
// gives it one.
#include <gtest/gtest.h>
#include <windows.h>

#include "os/system_info.h"

namespace hx::os {
namespace {

TEST(SystemInfoWin32Test, ConsoleOutputCodePageIsSetAndGivenBack) {
  auto& info = DefaultSystemInfo();
  const unsigned earlier = info.ConsoleOutputCodePage();
  if (earlier == 0) {
    EXPECT_FALSE(info.SetConsoleOutputCodePage(kUtf8CodePage));
    GTEST_SKIP() << "no console (scripts/win-console-test.sh runs this on a terminal)";
  }
  EXPECT_EQ(earlier, ::GetConsoleOutputCP());
  ASSERT_TRUE(info.SetConsoleOutputCodePage(kUtf8CodePage));
  EXPECT_EQ(info.ConsoleOutputCodePage(), kUtf8CodePage);
  EXPECT_EQ(::GetConsoleOutputCP(), CP_UTF8);
  EXPECT_FALSE(info.SetConsoleOutputCodePage(12345));  // no such code page
  EXPECT_EQ(info.ConsoleOutputCodePage(), kUtf8CodePage);
  ASSERT_TRUE(info.SetConsoleOutputCodePage(earlier));
  EXPECT_EQ(info.ConsoleOutputCodePage(), earlier);
}

}  // namespace
}  // namespace hx::os
