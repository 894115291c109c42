#include "pkg/log/rotating_file.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/compat/compat.h"
#include "pkg/errors/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hx-rotating-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // 2026-12-17T19:29:38.123 UTC
  static std::chrono::system_clock::time_point Fixed() {
    return std::chrono::system_clock::time_point(1797535778123ms);
  }
  fs::path dir_;
};

TEST_F(RotatingFileTest, MakesTheDirectoryOnFirstWriteAndAppends) {
  auto path = dir_ / "sub" / "v0.2.0__x__log.json";
  {
    hx::log::RotatingFile f(path.string());
    EXPECT_FALSE(fs::exists(dir_));
    HX_ASSERT_OK(f.Write("a\n"));
  }
  hx::log::RotatingFile again(path.string());
  HX_ASSERT_OK(again.Write("b\n"));
  EXPECT_EQ(Read(path), "a\nb\n");
}

// Folders and names with letters outside ASCII (UTF-8 bytes 0x80-0x9F among them), Greek and
// CJK: the folder is made, the file written, set aside and written again, each at its real name,
// and a second file object finds the first one's file.
TEST_F(RotatingFileTest, NonAsciiFoldersAndNames) {
  const std::string folder = hx::compat::Utf8String(dir_) + "/Härbex-ÄÖÜß/Ωmega-資料";
  const std::string path = folder + "/v0.2.0__Prötokoll.json";
  {
    hx::log::RotatingFile f(path, 10, Fixed);
    HX_ASSERT_OK(f.Write("12345"));
  }
  hx::log::RotatingFile again(path, 10, Fixed);
  HX_ASSERT_OK(again.Write("67890"));
  HX_ASSERT_OK(again.Write("abc"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(hx::compat::Utf8Path(folder)))
    names.push_back(hx::compat::Utf8String(e.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"v0.2.0__Prötokoll-2026-12-17T19-29-38.123.json",
                                             "v0.2.0__Prötokoll.json"}));
  EXPECT_EQ(Read(hx::compat::Utf8Path(folder + "/" + names[0])), "1234567890");
  EXPECT_EQ(Read(hx::compat::Utf8Path(path)), "abc");
  std::vector<std::string> parents;
  for (const auto& e : fs::directory_iterator(dir_))
    parents.push_back(hx::compat::Utf8String(e.path().filename()));
  EXPECT_EQ(parents, std::vector<std::string>{"Härbex-ÄÖÜß"});
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  auto path = dir_ / "v0.2.0__x__log.json";
  hx::log::RotatingFile f(path.string(), 10, Fixed);
  HX_ASSERT_OK(f.Write("12345"));
  HX_ASSERT_OK(f.Write("67890"));  // exactly 10: no rotation
  HX_ASSERT_OK(f.Write("abc"));
  auto backup = dir_ / "v0.2.0__x__log-2026-12-17T19-29-38.123.json";
  EXPECT_EQ(Read(backup), "1234567890");
  EXPECT_EQ(Read(path), "abc");
}

TEST_F(RotatingFileTest, ExistingFileCountsTowardsTheLimit) {
  fs::create_directories(dir_);
  auto path = dir_ / "log.json";
  std::ofstream(path) << "12345678";
  hx::log::RotatingFile f(path.string(), 10, Fixed);
  HX_ASSERT_OK(f.Write("abc"));
  EXPECT_EQ(Read(dir_ / "log-2026-12-17T19-29-38.123.json"), "12345678");
  EXPECT_EQ(Read(path), "abc");
}

TEST_F(RotatingFileTest, RecordLargerThanTheLimitIsRefused) {
  hx::log::RotatingFile f((dir_ / "log.json").string(), 4, Fixed);
  EXPECT_THAT(f.Write("12345"),
              hx::testing::ErrorText("write length 5 exceeds maximum file size 4"));
  HX_EXPECT_OK(f.Write("1234"));
}

TEST_F(RotatingFileTest, RotateMovesTheFileAside) {
  auto path = dir_ / "log.json";
  hx::log::RotatingFile f(path.string(), 100, Fixed);
  HX_ASSERT_OK(f.Write("before\n"));
  HX_ASSERT_OK(f.Rotate());
  HX_ASSERT_OK(f.Write("after\n"));
  EXPECT_EQ(Read(dir_ / "log-2026-12-17T19-29-38.123.json"), "before\n");
  EXPECT_EQ(Read(path), "after\n");
}

TEST_F(RotatingFileTest, BackupNames) {
  const struct {
    const char* path;
    const char* want;
  } kCases[] = {
      {"/l/a.json", "/l/a-2026-12-17T19-29-38.123.json"},
      {"/l/noext", "/l/noext-2026-12-17T19-29-38.123"},
      {"/l.d/noext", "/l.d/noext-2026-12-17T19-29-38.123"},
      {"/l/v0.2.0__m__log", "/l/v0.2-2026-12-17T19-29-38.123.0__m__log"},
  };
  for (const auto& c : kCases) EXPECT_EQ(hx::log::RotatingFile(c.path).BackupName(Fixed()), c.want);
}

}  // namespace
