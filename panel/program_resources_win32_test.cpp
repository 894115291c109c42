// hxpanel.exe as built for Windows: a 32-bit GUI program whose one application manifest asks for
// administrator rights and binds the common controls 6, and whose first icon group is
// "AAAAAAAA".
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include "os/testing/program_resources.h"

namespace Nelvor::Sync {
namespace {

using hx::os::testing::XmlValue;

TEST(ProgramResourcesTest, ThePanelCarriesItsManifestAndIcon) {
  auto read = hx::os::testing::ReadProgramResources(HX_PANEL_PROGRAM);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(read->subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
  ASSERT_EQ(read->manifests.size(), 1u) << "wx's own manifest must stay out";
  EXPECT_EQ(read->manifests.begin()->first, "#1");
  const std::string& manifest = read->manifests.begin()->second;
  EXPECT_EQ(XmlValue(manifest, "requestedExecutionLevel", "level"), "requireAdministrator");
  EXPECT_EQ(XmlValue(manifest, "requestedExecutionLevel", "uiAccess"), "false");
  EXPECT_EQ(XmlValue(manifest, "assemblyIdentity", "name"), "Microsoft.Windows.Common-Controls");
  EXPECT_EQ(XmlValue(manifest, "assemblyIdentity", "version"), "6.0.0.0");
  // The shell shows the first icon group: ours, before the toolkit's own.
  ASSERT_FALSE(read->icon_groups.empty());
  EXPECT_EQ(read->icon_groups.front(), "AAAAAAAA");
  EXPECT_GT(read->icon_groups.size(), 1u) << "the toolkit's icons are in the program too";
}

}  // namespace
}  // namespace Nelvor::Sync
