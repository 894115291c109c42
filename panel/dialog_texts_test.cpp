#include "panel/dialog_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "os/testing/temp_dir.h"

namespace Nelvor::Sync {
namespace {
namespace fs = std::filesystem;

TEST(VersionTextTest, ManifestAndBaseComponents) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string text;
  };
  const Case cases[] = {
      {"public manifest and version.txt",
       {{"htdocs/public/manifest.xml", "<a><Version>23.1.0</Version></a>"},
        {"version.txt", "2.4"}},
       "v: 23.1.0, Base Components: 2.4"},
      {"core manifest only", {{"htdocs/core/manifest.xml", "<Version>1.0</Version>"}}, "v: 1.0"},
      {"public wins over core",
       {{"htdocs/public/manifest.xml", "<Version>2</Version>"},
        {"htdocs/core/manifest.xml", "<Version>1</Version>"}},
       "v: 2"},
      {"no manifest, version.txt", {{"version.txt", "2.4"}}, "v: Unknown"},
      {"manifest without a version",
       {{"htdocs/public/manifest.xml", "<a/>"}, {"version.txt", "2.4\n"}},
       "v: Unknown, Base Components: 2.4\n"},
      {"empty version.txt",
       {{"htdocs/public/manifest.xml", "<Version> 3 </Version>"}, {"version.txt", ""}},
       "v:  3 "},
      {"unclosed version", {{"htdocs/public/manifest.xml", "<Version>4.2\n"}}, "v: 4.2\n"},
      {"nothing", {}, "v: Unknown"},
  };
  const auto saved = fs::current_path();
  for (const auto& c : cases) {
    hx::os::testing::TempDir dir;
    for (const auto& [name, content] : c.files) {
      fs::create_directories(fs::path(dir.Path(name)).parent_path());
      std::ofstream(dir.Path(name), std::ios::binary) << content;  // the bytes as given
    }
    fs::current_path(dir.path());
    EXPECT_EQ(VersionText(), c.text) << c.name;
    fs::current_path(saved);
  }
}

TEST(PortsTextTest, LeavesOutAnEmptyHttpPort) {
  EXPECT_EQ(PortsText("80", "443"), "Webserver Ports: 80,443   Database Port: 27017");
  EXPECT_EQ(PortsText("", "443"), "Webserver Ports: 443   Database Port: 27017");
  EXPECT_EQ(PortsText("", ""), "Webserver Ports:    Database Port: 27017");
  EXPECT_EQ(PortsText("80", ""), "Webserver Ports: 80,   Database Port: 27017");
}

}  // namespace
}  // namespace Nelvor::Sync
