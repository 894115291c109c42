/*
 * Sets, replaces and removes variables of the test process and looks at the result through Read,
 * which asks the system and not the functions under test. The tests change the real environment,
 * so each uses a variable name of its own.
 */
#include "os/process_environment.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>

#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

using hx::testing::ErrorIs;

// The variable as this process's environment holds it now (on Windows the environment block
// that started programs inherit); null when it is not set.
std::optional<std::string> Read(const std::string& name) {
#ifdef _WIN32
  wchar_t buf[1024];
  // Widening byte by byte is right only for ASCII names, which the tests here use.
  const std::wstring wide(name.begin(), name.end());
  const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), buf, 1024);
  // The length is 0 for an empty value too, so the error code has to tell missing from empty.
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  std::string out;
  for (DWORD i = 0; i < n; ++i) out += static_cast<char>(buf[i]);  // ASCII values only here
  return out;
#else
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

TEST(ProcessEnvironmentTest, SetsAndReplacesAVariableOfThisProcess) {
  const std::string name = "HX_OS_ENV_TEST_VALUE";
  // From the second value on, each call replaces a variable that is already set.
  for (const char* value : {"first", "second value with blanks", "C:\\Program Files\\Erl"}) {
    HX_ASSERT_OK(SetProcessVariable(name, value));
    EXPECT_EQ(Read(name), value);
  }
}

TEST(ProcessEnvironmentTest, UnsetsAVariableAndUnsettingAMissingOneIsNoError) {
  const std::string name = "HX_OS_ENV_TEST_GONE";
  HX_ASSERT_OK(SetProcessVariable(name, "here"));
  HX_ASSERT_OK(UnsetProcessVariable(name));
  EXPECT_EQ(Read(name), std::nullopt);
  // The variable is already gone here, so this call covers the missing case.
  HX_ASSERT_OK(UnsetProcessVariable(name));
}

TEST(ProcessEnvironmentTest, RefusesNamesThatCannotBeVariables) {
  for (const char* name : {"", "A=B"}) {
    EXPECT_THAT(SetProcessVariable(name, "x"), ErrorIs(hx::kInvalidArgument)) << name;
    EXPECT_THAT(UnsetProcessVariable(name), ErrorIs(hx::kInvalidArgument)) << name;
  }
}

}  // namespace
}  // namespace hx::os
