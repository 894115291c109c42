#include "pkg/log/init.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/compat/compat.h"
#include "pkg/context/signals.h"
#include "pkg/errors/testing.h"
#include "pkg/testenv/wait.h"

namespace {

namespace fs = std::filesystem;

// The interrupt the test process sends itself: on Windows raise() is the only sender, and the
// terminate signal the one it delivers to the process's handlers (the console's Ctrl+C needs a
// console), so there the terminate signal stands in for it.
#ifdef _WIN32
constexpr int kInterrupt = SIGTERM;
#else
constexpr int kInterrupt = SIGINT;
#endif

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int CountBackups(const fs::path& dir) {
  int n = 0;
  if (!fs::exists(dir)) return 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find("__log-") != std::string::npos) ++n;
  return n;
}

class InitLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = hx::log::Default();
    dir_ = fs::temp_directory_path() /
           ("hx-initlog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    ctx_.Cancel();  // the log's listener rotates the file once more, on its own thread
    hx::log::SetDefault(before_);
    // The rotation may rename and re-create the file while the folder is being removed: try
    // again until it is gone.
    std::error_code ec;
    for (int i = 0; i < 200; ++i) {
      fs::remove_all(dir_, ec);
      if (!ec && !fs::exists(dir_)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits (at most a minute) until `dir` has `n` backups.
  void AwaitBackups(int n) {
    EXPECT_TRUE(hx::testenv::WaitUntil([&] { return CountBackups(dir_) >= n; })) << n << " backups";
  }
  // For a death test: its children run the test again from its start, and log into the folder
  // of the first run (named in a variable of the test's own).
  void UseTheFirstRunsFolder() {
    const std::string name = std::string("HX_TEST_INITLOG_DIR_") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (const char* first = std::getenv(name.c_str()))
      dir_ = first;
    else
#ifdef _WIN32
      ::_putenv_s(name.c_str(), dir_.string().c_str());
#else
      ::setenv(name.c_str(), dir_.c_str(), 1);
#endif
  }
  hx::log::Logger before_;
  hx::Context ctx_ = hx::Context::WithCancel(hx::Context());
  fs::path dir_;
};

TEST_F(InitLoggerTest, FileNameAndDefaultLogger) {
  auto cfg = hx::log::Config{.Level = "warning",
                             .Stdout = false,
                             .Path = dir_.string(),
                             .Filename = "hx-nss-networker__n1__log.json"};
  auto logger = hx::log::InitLogger(ctx_, "v0.2.0", cfg);
  HX_ASSERT_OK(logger);
  hx::log::Default().Debug("dropped");
  hx::log::Default().Info("kept");
  auto file = dir_ / "v0.2.0__hx-nss-networker__n1__log.json";
  std::string text = Read(file);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("\"msg\":\"kept\""), std::string::npos);
}

TEST_F(InitLoggerTest, RelativePathIsMadeAbsolute) {
  auto path =
      hx::log::LogFilePath("v0.2.0", {.Level = "info", .Path = "logs", .Filename = "log.json"});
  HX_ASSERT_OK(path);
  EXPECT_EQ(*path, (fs::current_path() / "logs" / "v0.2.0__log.json").string());
}

// A log folder with letters outside ASCII (UTF-8 bytes 0x80-0x9F among them), Greek and CJK,
// given absolute or found as the working folder of a relative one, comes back as UTF-8 text.
TEST_F(InitLoggerTest, NonAsciiFoldersComeBackAsUtf8) {
  const auto native = [](std::string p) {
#ifdef _WIN32
    std::replace(p.begin(), p.end(), '/', '\\');
#endif
    return p;
  };
  const std::string base = hx::compat::Utf8String(dir_);
  const std::string work = base + "/Härbex-ÄÖÜß";
  ASSERT_EQ(hx::compat::MakeDir(base, 0700), 0);
  ASSERT_EQ(hx::compat::MakeDir(work, 0700), 0);
  auto absolute = hx::log::LogFilePath(
      "v0.2.0", {.Level = "info", .Path = work + "/Ωmega-資料", .Filename = "Prötokoll.json"});
  HX_ASSERT_OK(absolute);
  EXPECT_EQ(*absolute, native(work + "/Ωmega-資料/v0.2.0__Prötokoll.json"));

  const fs::path before = fs::current_path();
  fs::current_path(hx::compat::Utf8Path(work));
  auto relative =
      hx::log::LogFilePath("v0.2.0", {.Level = "info", .Path = "logs", .Filename = "log.json"});
  fs::current_path(before);
  HX_ASSERT_OK(relative);
  EXPECT_EQ(*relative, native(work + "/logs/v0.2.0__log.json"));
}

TEST_F(InitLoggerTest, StdoutGetsTheSameRecords) {
  fflush(stdout);
  auto out_path = dir_.string() + ".stdout";
  int saved = ::dup(1);
  int fd = ::open(out_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  auto logger = hx::log::InitLogger(
      ctx_, "v0.2.0",
      {.Level = "info", .Stdout = true, .Path = dir_.string(), .Filename = "log.json"});
  if (logger) logger->Info("both", {{"n", 1}});
  ::dup2(saved, 1);
  ::close(saved);
  HX_ASSERT_OK(logger);
  std::string out = Read(out_path);
  fs::remove(out_path);
  EXPECT_EQ(Read(dir_ / "v0.2.0__log.json"), out);
  EXPECT_NE(out.find("\"msg\":\"both\",\"n\":1"), std::string::npos);
}

TEST_F(InitLoggerTest, InterruptRotatesOnceAndOnlyOnce) {
  // Keep the signal handled for the whole test, so that the second one cannot end the process.
  auto keep = hx::OnSignals({kInterrupt}, [](int) {});
  hx::SignalWaiter seen({kInterrupt});
  auto logger = hx::log::InitLogger(
      ctx_, "v0.2.0", {.Level = "info", .Path = dir_.string(), .Filename = "log.json"});
  HX_ASSERT_OK(logger);
  logger->Info("before");
  ::raise(kInterrupt);
  AwaitBackups(1);
  logger->Info("after");
  ASSERT_TRUE(seen.Wait({}).has_value());
  hx::SignalWaiter second({kInterrupt});
  ::raise(kInterrupt);
  ASSERT_TRUE(second.Wait({}).has_value());
  logger->Info("later");
  EXPECT_EQ(CountBackups(dir_), 1);
  std::string current = Read(dir_ / "v0.2.0__log.json");
  EXPECT_EQ(current.find("before"), std::string::npos);
  EXPECT_NE(current.find("after"), std::string::npos);
  EXPECT_NE(current.find("later"), std::string::npos);
}

TEST_F(InitLoggerTest, EndOfContextRotates) {
  auto logger = hx::log::InitLogger(
      ctx_, "v0.2.0", {.Level = "info", .Path = dir_.string(), .Filename = "log.json"});
  HX_ASSERT_OK(logger);
  logger->Info("before");
  ctx_.Cancel();
  AwaitBackups(1);
  // A new, empty file follows the backup (the rename comes first, then the new file).
  EXPECT_TRUE(hx::testenv::WaitUntil([&] { return fs::exists(dir_ / "v0.2.0__log.json"); }));
}

// A process that ends while its listener rotates (woken by the end of its context, as by a
// shutdown signal) ends cleanly: the listener is done before the statics it uses are destroyed.
// A process that ends with its listener still waiting ends cleanly too, without a rotation.
TEST_F(InitLoggerTest, TheProcessEndsCleanlyWhateverItsListenerIsDoing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  UseTheFirstRunsFolder();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EXIT(
        {
          auto logger = hx::log::InitLogger(
              ctx_, "v0.2.0", {.Level = "info", .Path = dir_.string(), .Filename = "log.json"});
          if (!logger) std::_Exit(3);
          logger->Info("before");
          if (i % 2 == 0) ctx_.Cancel();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EQ(CountBackups(dir_), 15);
}

// A program that ends its process at once on a stop signal sets its log aside first: the backup
// is there however soon after the signal the process ends, and only one.
TEST_F(InitLoggerTest, SetAsideBeforeEndingAtOnceAfterASignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  UseTheFirstRunsFolder();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EXIT(
        {
          auto logger = hx::log::InitLogger(
              ctx_, "v0.2.0", {.Level = "info", .Path = dir_.string(), .Filename = "log.json"});
          if (!logger) std::_Exit(3);
          logger->Info("before");
          if (i % 2 == 0) ::raise(kInterrupt);
          hx::log::SetAsideLogs();
          logger->Info("after");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EQ(CountBackups(dir_), 20);
  for (auto& e : fs::directory_iterator(dir_)) {
    const std::string text = Read(e.path());
    const bool backup = e.path().filename().string().find("__log-") != std::string::npos;
    EXPECT_EQ(text.find("before") != std::string::npos, backup) << e.path();
  }
}

}  // namespace
