// The setup tools as built for Windows: 64-bit console programs, each with one application
// manifest whose values are the tools' own.
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include "os/testing/program_resources.h"

namespace hx::setup {
namespace {

using os::testing::XmlValue;

// Windows 10 and Windows 11 share one compatibility id.
constexpr char kWindows10And11[] = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}";

TEST(ProgramResourcesTest, EachToolCarriesItsManifest) {
  const struct {
    const char* program;
    const char* level;
    const char* description;
  } kCases[] = {
      {HX_SETUP_CLI_PROGRAM, "asInvoker", "HX Setup Helper CLI"},
      {HX_SETUP_TUI_PROGRAM, "requireAdministrator", "HX Setup Helper"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program);
    auto read = os::testing::ReadProgramResources(c.program);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(read->subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
    ASSERT_EQ(read->manifests.size(), 1u);
    const std::string& manifest = read->manifests.begin()->second;
    EXPECT_EQ(read->manifests.begin()->first, "#1");  // the manifest a process starts with
    EXPECT_EQ(XmlValue(manifest, "requestedExecutionLevel", "level"), c.level);
    EXPECT_EQ(XmlValue(manifest, "requestedExecutionLevel", "uiAccess"), "false");
    EXPECT_EQ(XmlValue(manifest, "description"), c.description);
    EXPECT_EQ(XmlValue(manifest, "assemblyIdentity", "version"), "1.0.0.0");
    EXPECT_EQ(XmlValue(manifest, "assemblyIdentity", "processorArchitecture"), "*");
    EXPECT_EQ(XmlValue(manifest, "supportedOS", "Id"), kWindows10And11);
  }
}

}  // namespace
}  // namespace hx::setup
