/*
 * Checks key lookup on parsed texts, then loading from real files in a temporary folder, then the
 * choice of the default path. A fake system info supplies the program's location, so the default
 * path does not depend on where the test binary lies. Errors are compared by message and by kind.
 */
#include "setup/pkg/core/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/testing/fake_system_info.h"
#include "os/testing/temp_dir.h"
#include "pkg/compat/compat.h"
#include "pkg/quote/quote.h"

namespace hx::setup {
namespace {

TEST(ConfigTest, DottedKeysDescendIntoMappings) {
  // The text holds each shape a lookup can meet: plain and quoted scalars, nested mappings, an
  // empty string and a list.
  auto config = Config::Parse(
      "harbex:\n  root: C:\\htdocs\nasync:\n  root: 'C:\\async'\n  deep: {a: {b: x}}\n"
      "nssm: C:\\nssm.exe\nempty: \"\"\nlist: [1, 2]\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Get("harbex.root"), "C:\\htdocs");
  EXPECT_EQ(config->Get("async.root"), "C:\\async");
  EXPECT_EQ(config->Get("async.deep.a.b"), "x");
  EXPECT_EQ(config->Get("nssm"), "C:\\nssm.exe");
  EXPECT_EQ(config->Get("async"), std::nullopt);  // a mapping, not a value
  EXPECT_EQ(config->Get("list"), std::nullopt);
  // The first part exists but is a scalar, so there is nothing to descend into.
  EXPECT_EQ(config->Get("nssm.root"), std::nullopt);
  EXPECT_EQ(config->Get("missing.root"), std::nullopt);
  // Looking up missing keys adds nothing.
  EXPECT_EQ(config->Get("missing"), std::nullopt);

  EXPECT_EQ(config->Require("nssm").value(), "C:\\nssm.exe");
  // An empty text, an absent key, a mapping and an absent key inside a mapping all give the same
  // message.
  for (const char* key : {"empty", "missing", "async", "harbex.rot"}) {
    auto r = config->Require(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), std::string("invalid value: ") + key + "=");
  }
}

TEST(ConfigTest, LoadReportsThePathAsGiven) {
  os::testing::TempDir dir;
  const std::string folder = dir.path();
  std::ofstream(folder + "/good.yaml") << "nssm: C:\\nssm.exe\n";
  // The unclosed list makes the parser fail, so the file opens but its content is refused.
  std::ofstream(folder + "/bad.yaml") << "a: [unclosed\n";

  // The folder "sub" does not exist. The load works because "//sub/../" is reduced as text before
  // the file is opened.
  auto good = LoadConfig(folder + "//sub/../good.yaml");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->Get("nssm"), "C:\\nssm.exe");

  // The "/./" would vanish in cleaning, so finding it in the message shows that the original path
  // is reported.
  const std::string missing = folder + "/./none.yaml";
  auto r = LoadConfig(missing);
  ASSERT_FALSE(r);
  // The path as given, quoted (where Windows' backslashes come out doubled).
  EXPECT_TRUE(r.error().message().starts_with("error loading config " + hx::Quote(missing) + ": "))
      << r.error().message();
  EXPECT_TRUE(hx::is(r.error(), hx::kNotFound));

  auto bad = LoadConfig(folder + "/bad.yaml");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("error loading config " +
                                                hx::Quote(folder + "/bad.yaml") + ": "));
  EXPECT_TRUE(hx::is(bad.error(), hx::kCorrupt));
}

// The -config path of the command line, and the program's folder, may hold letters of any script.
TEST(ConfigTest, PathsMayHoldLettersOfAnyScript) {
  os::testing::TempDir dir;
  const std::string folder = dir.path() + "/Bücher-Ωmega-資料";
  // Folder and file are made through the same UTF-8 conversion that the loader uses, so the names
  // agree on platforms whose paths are not UTF-8.
  std::filesystem::create_directory(compat::Utf8Path(folder));
  std::ofstream(compat::Utf8Path(folder + "/setup-config.yaml")) << "nssm: C:\\Ω\\nssm.exe\n";
  os::testing::FakeSystemInfo system;
  system.program_file = folder + "/hx-setup-cli";
  EXPECT_EQ(DefaultConfigPath(system), folder + "/setup-config.yaml");
  auto loaded = LoadConfig(folder + "/setup-config.yaml");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Get("nssm"), "C:\\Ω\\nssm.exe");
}

TEST(ConfigTest, DefaultPathPrefersTheFileBesideTheProgram) {
  os::testing::TempDir dir;
  os::testing::FakeSystemInfo system;
  system.program_file = dir.path() + "/hx-setup-cli";
  // The file is not there yet, so the relative name is returned although the program's folder is
  // known.
  EXPECT_EQ(DefaultConfigPath(system), "config.yaml");
  std::ofstream(dir.path() + "/setup-config.yaml") << "x: y\n";
  EXPECT_EQ(DefaultConfigPath(system), dir.path() + "/setup-config.yaml");
  // The file still exists, so only the unknown folder can cause the fallback.
  system.program_file = "";  // the program's own path cannot be found
  EXPECT_EQ(DefaultConfigPath(system), "config.yaml");
}

}  // namespace
}  // namespace hx::setup
