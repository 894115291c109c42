#include "os/shell_opener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;

// Puts a stand-in xdg-open, which writes its arguments into a file, first in PATH.
class ShellOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.Path("bin"));
    const std::string script = dir_.Path("bin/xdg-open");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" << dir_.Path("opened.tmp")
                          << "\"\nmv \"" << dir_.Path("opened.tmp") << "\" \""
                          << dir_.Path("opened") << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.Path("bin") + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // What the stand-in was given, once it has run.
  std::string Opened() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(dir_.Path("opened")) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ifstream in(dir_.Path("opened"));
    std::stringstream text;
    text << in.rdbuf();
    fs::remove(dir_.Path("opened"));
    return text.str();
  }

  hx::os::testing::TempDir dir_{"hx-shell"};
  std::string old_path_;
};

TEST_F(ShellOpenerTest, HandsTheTargetToTheDesktopAsOneArgument) {
  const struct {
    std::string target;
    std::string given;
  } kCases[] = {
      {"http://127.0.0.1:8080/index.php?a=1&b=2", "1|http://127.0.0.1:8080/index.php?a=1&b=2|"},
      {"/srv/hx/htdocs with blank", "1|/srv/hx/htdocs with blank|"},
      {"$(touch x); `y`", "1|$(touch x); `y`|"},
      {"--help", "1|./--help|"},  // never an option
  };
  for (const auto& c : kCases) {
    HX_ASSERT_OK(DefaultShellOpener().Open(c.target));
    EXPECT_EQ(Opened(), c.given) << c.target;
  }
  HX_ASSERT_OK(DefaultShellOpener().OpenInTextEditor("/srv/hx/apache/conf/httpd.conf"));
  EXPECT_EQ(Opened(), "1|/srv/hx/apache/conf/httpd.conf|");
}

TEST_F(ShellOpenerTest, WithoutADesktopToAskItIsNotFound) {
  ::setenv("PATH", dir_.Path("empty").c_str(), 1);
  EXPECT_THAT(DefaultShellOpener().Open("http://127.0.0.1/"), hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_THAT(DefaultShellOpener().OpenInTextEditor("/x"), hx::testing::ErrorIs(hx::kNotFound));
}

}  // namespace
}  // namespace hx::os
