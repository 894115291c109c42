// The watchdog's launch on Windows: copies of this test program report the console and start-up
// flags they were given and the arguments they received.
#include <windows.h>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "os/testing/platform.h"
#include "os/testing/test_child.h"
#include "watchdog/process_helpers.h"

namespace Harbex {
namespace {

// Whether this process has a console, whether that console shows a window, and whether it was
// started without a busy cursor.
void PrintConsole(const char* who) {
  DWORD attached[4];
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  std::printf("%s console=%d window=%d nofeedback=%d\n", who,
              ::GetConsoleProcessList(attached, 4) > 0 ? 1 : 0,
              ::GetConsoleWindow() != nullptr ? 1 : 0,
              (si.dwFlags & STARTF_FORCEOFFFEEDBACK) != 0 ? 1 : 0);
  std::fflush(stdout);
}

// A console program started the plain way by a started program: it shares that program's
// console.
HX_TEST_CHILD_CASE(watchdog_grandchild) {
  PrintConsole("grandchild");
  return 0;
}

// The started program: its console and arguments, then a console program of its own.
HX_TEST_CHILD_CASE(watchdog_launched) {
  PrintConsole("child");
  for (const auto& a : args) std::printf("arg=[%s]\n", a.c_str());
  std::fflush(stdout);
  std::wstring line = L"\"" + hx::os::win32::Wide(hx::os::testing::SelfPath()) +
                      L"\" --hx-test-child=watchdog_grandchild";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    std::printf("grandchild not started: %lu\n", ::GetLastError());
    return 1;
  }
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

TEST(LaunchProcessWin32Test, ConsoleWithoutWindowAndArgumentsKeptWhole) {
  Poco::Pipe out;
  LaunchedProcess p =
      launchProcess(hx::os::testing::SelfPath(),
                    {"--hx-test-child=watchdog_launched", "a b", "", "c:\\my folder\\x.txt"},
                    nullptr, &out, nullptr);
  Poco::PipeInputStream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::erase(text, '\r');  // the children's text-mode line ends
  EXPECT_EQ(p.wait(), 0) << text;
  EXPECT_NE(text.find("child console=1 window=0 nofeedback=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("arg=[a b]\narg=[]\narg=[c:\\my folder\\x.txt]\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("grandchild console=1 window=0"), std::string::npos) << text;
}

}  // namespace
}  // namespace Harbex
