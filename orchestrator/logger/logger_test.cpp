#include "orchestrator/logger/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/compat/compat.h"
#include "pkg/errors/testing.h"

namespace hx::orchestrator::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("hx-logger-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LoggerTest, FormatsKeyValueRecords) {
  Record r{std::chrono::system_clock::time_point{}, Level::kWarn, "Token channel already full",
           {A("port", 8080), A("cmd", "php worker.php"), A("empty", ""), A("q", "say \"hi\"\n"),
            A("backoff", std::chrono::nanoseconds(2s)), A("ok", true)}};
  const std::string line = FormatRecord(r);
  const std::string tail = line.substr(line.find(" level="));
  EXPECT_EQ(tail,
            " level=WARN msg=\"Token channel already full\" port=8080 cmd=\"php worker.php\" "
            "empty=\"\" q=\"say \\\"hi\\\"\\n\" backoff=2s ok=true\n");
  EXPECT_TRUE(line.starts_with("time="));
  // RFC 3339 with milliseconds: 1970-01-01T..:..:00.000 and an offset.
  EXPECT_EQ(line.substr(5 + 19, 4), ".000");
}

// The attributes of a lazy logger are made once, when the first record is written, and only then.
TEST(LoggerTest, LazyLoggerAddsItsAttributesOnFirstUse) {
  auto sink = std::make_shared<MemorySink>();
  const Logger base(sink);
  int builds = 0;
  const LazyLogger lazy(base, [&](const Logger& b) {
    ++builds;
    return b.With({A("message-id", "7")});
  });
  EXPECT_TRUE(lazy.Enabled(Level::kDebug));
  EXPECT_EQ(builds, 0);
  lazy.Warn("first");
  lazy.With({A("dlq-reason", "timeout")}).Info("second", {A("x", "y")});
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(sink->Has("first", "message-id", "7"));
  EXPECT_TRUE(sink->Has("second", "message-id", "7"));
  EXPECT_TRUE(sink->Has("second", "dlq-reason", "timeout"));
  EXPECT_TRUE(sink->Has("second", "x", "y"));
}

TEST(LoggerTest, LevelsMatchExactly) {
  EXPECT_EQ(ParseLevel("debug"), Level::kDebug);
  EXPECT_EQ(ParseLevel("warn"), Level::kWarn);
  EXPECT_EQ(ParseLevel("error"), Level::kError);
  EXPECT_EQ(ParseLevel("Debug"), Level::kInfo);
  EXPECT_EQ(ParseLevel(""), Level::kInfo);
  TempDir dir;
  auto file = std::make_shared<RollingFile>((dir.path() / "log.json").string());
  Logger logger = NewTextLogger(file, nullptr, Level::kWarn).With({A("component", "scheduler")});
  logger.Info("dropped");
  logger.Warn("kept");
  const std::string text = ReadAll(dir.path() / "log.json");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("msg=kept component=scheduler"), std::string::npos);
}

TEST(LoggerTest, RollsOverAtTheLargestSizeAndKeepsBackups) {
  TempDir dir;
  int tick = 0;
  auto clock = [&] { return std::chrono::system_clock::time_point{} + std::chrono::seconds(++tick); };
  RollingFile file((dir.path() / "log.json").string(), 100, clock);
  const std::string line(40, 'x');
  for (int i = 0; i < 5; ++i) HX_ASSERT_OK(file.Write(line));
  EXPECT_THAT(file.Write(std::string(101, 'y')), hx::testing::ErrorIs(hx::kLimitReached));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
    EXPECT_LE(fs::file_size(e.path()), 100u);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"log-1970-01-01T00-00-01.000.json",
                                             "log-1970-01-01T00-00-02.000.json", "log.json"}));
}

TEST(LoggerTest, RotateLeavesAnEmptyFileAndOneMoreBackup) {
  TempDir dir;
  const fs::path path = dir.path() / "log.json";
  { std::ofstream(path) << "old\n"; }
  RollingFile file(path.string());
  HX_ASSERT_OK(file.Write("appended\n"));
  EXPECT_EQ(ReadAll(path), "old\nappended\n");
  HX_ASSERT_OK(file.Rotate());
  EXPECT_EQ(fs::file_size(path), 0u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

// A record that cannot reach the file still reaches standard output.
TEST(LoggerTest, StdoutCopyDoesNotDependOnTheFile) {
  TempDir dir;
  { std::ofstream(dir.path() / "blocker") << "a file where the log folder should be"; }
  auto file = std::make_shared<RollingFile>((dir.path() / "blocker" / "log.json").string());
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  NewTextLogger(file, out, Level::kInfo).Info("still visible");
  std::rewind(out);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_NE(std::string(buf, n).find("msg=\"still visible\""), std::string::npos);
}

TEST(LoggerTest, GetWritesUnderTheFolder) {
  TempDir dir;
  auto made = Get({.level = "info", .to_stdout = false, .path = (dir.path() / "logs").string(),
                   .filename = "log.json"});
  HX_ASSERT_OK(made);
  made->logger.Info("hello");
  EXPECT_NE(ReadAll(dir.path() / "logs" / "log.json").find("msg=hello"), std::string::npos);
#ifndef _WIN32  // Windows keeps no mode bits
  EXPECT_EQ(fs::status(dir.path() / "logs" / "log.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// A log folder and file name with letters outside ASCII (UTF-8 bytes 0x80-0x9F among them),
// Greek and CJK: Get makes the folder and the file at their real names, and the rotation sets the
// file aside beside it under its real name too; nothing else appears.
TEST(LoggerTest, NonAsciiFolderAndNameThroughARotation) {
  TempDir dir;
  const std::string folder = compat::Utf8String(dir.path()) + "/Härbex-ÄÖÜß/Ωmega-資料";
  auto made =
      Get({.level = "info", .to_stdout = false, .path = folder, .filename = "Prötokoll.json"});
  HX_ASSERT_OK(made);
  made->logger.Info("first");
  HX_ASSERT_OK(made->rotate());
  made->logger.Info("second");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(compat::Utf8Path(folder)))
    names.push_back(compat::Utf8String(e.path().filename()));
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("Prötokoll-") && names[0].ends_with(".json")) << names[0];
  EXPECT_EQ(names[1], "Prötokoll.json");
  EXPECT_NE(ReadAll(compat::Utf8Path(folder + "/" + names[0])).find("msg=first"),
            std::string::npos);
  EXPECT_NE(ReadAll(compat::Utf8Path(folder + "/Prötokoll.json")).find("msg=second"),
            std::string::npos);
  std::vector<std::string> parents;
  for (const auto& e : fs::directory_iterator(dir.path()))
    parents.push_back(compat::Utf8String(e.path().filename()));
  EXPECT_EQ(parents, std::vector<std::string>{"Härbex-ÄÖÜß"});
}

}  // namespace
}  // namespace hx::orchestrator::log
