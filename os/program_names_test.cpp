/*
 * Checks the program name mapping with two tables of input and expected output, one for bare names
 * and one for whole paths. The expected values are those of a POSIX build, where the listed
 * programs are renamed.
 */
#include "os/program_names.h"

#include <gtest/gtest.h>

namespace hx::os {
namespace {

TEST(ProgramNamesTest, MapsTheSystemsProgramsAndKeepsOthers) {
  // "hxsched" and "hxsched.exe.bak" show that only a whole name matches, not a part of one.
  const struct {
    std::string_view windows;
    std::string_view native;
  } kCases[] = {
      {"HX-NSS_Maestro.exe", "maestro"},
      {"hx-nss_maestro.EXE", "maestro"},  // Windows names match without regard to case
      {"HX-EventsApi.exe", "messenger"},
      {"HX-Orchestrator.exe", "HX-Orchestrator"},
      {"hx-setup-cli.exe", "hx-setup-cli"},
      {"hxsched.exe", "hxsched"},
      {"hxntfs.exe", "hxntfs"},
      {"httpd.exe", "httpd.exe"},  // stand-ins of outside programs keep their names
      {"nssm.exe", "nssm.exe"},
      {"HTTPD.EXE", "HTTPD.EXE"},
      {"hxsched", "hxsched"},
      {"hxsched.exe.bak", "hxsched.exe.bak"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(NativeProgramName(c.windows), c.native) << c.windows;
}

TEST(ProgramNamesTest, MakesProgramPathsNative) {
  // Covers paths that mix both separators, a path ending in a separator, whose last name is empty,
  // and a native path that passes through unchanged.
  const struct {
    std::string_view windows;
    std::string_view native;
  } kCases[] = {
      {"\\opt\\hx\\HX-EventsApi.exe", "/opt/hx/messenger"},
      {"/tmp/root\\nssm.exe", "/tmp/root/nssm.exe"},
      {"/tmp/root\\tools\\hx-setup-cli.exe", "/tmp/root/tools/hx-setup-cli"},
      {"hxsched.exe", "hxsched"},
      {"tools\\", "tools/"},
      {"/usr/bin/sh", "/usr/bin/sh"},
  };
  for (const auto& c : kCases) EXPECT_EQ(NativeProgramPath(c.windows), c.native) << c.windows;
}

}  // namespace
}  // namespace hx::os
