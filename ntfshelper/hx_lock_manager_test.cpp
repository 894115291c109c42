#include "ntfshelper/hx_lock_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ntfshelper/testing/log_capture.h"
#include "os/file_error.h"
#include "os/process_launcher.h"
#include "os/share_lock.h"
#include "os/testing/fake_share_lock.h"
#include "os/testing/test_child.h"

namespace {

namespace fs = std::filesystem;
using hx::ntfs::testing::LogCapture;
using hx::os::ShareMode;
using hx::os::ShareRights;

ShareMode ParseMode(const std::string& text) {
  const auto slash = text.find('/');
  const auto rights = [](const std::string& s) {
    return ShareRights{.read = s.find('r') != std::string::npos,
                       .write = s.find('w') != std::string::npos,
                       .remove = s.find('d') != std::string::npos};
  };
  return {rights(text.substr(0, slash)), rights(text.substr(slash + 1))};
}

// Run in a fresh copy of this program: opens args[0] with the mode args[1], reports the result,
// and with args[2] "hold" keeps the open until its standard input ends.
HX_TEST_CHILD_CASE(lock_open) {
  auto opened = hx::os::DefaultShareLock().Open(args.at(0), ParseMode(args.at(1)));
  std::printf("result=%u\n", opened ? 0u : hx::os::WindowsErrorNumber(opened.error()));
  std::fflush(stdout);
  if (args.at(2) == "hold") {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  return 0;
}

class HXLockManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hx_lock_manager_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "doc.txt").string();
    std::ofstream(file_) << "content";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens `path` with `mode` in another process; 0 or the Windows error number.
  static int OpenInChild(const std::string& path, const std::string& mode) {
    return Child(path, mode, false).result;
  }

  // A child process that opened the file and holds it until Release().
  struct Child {
    Child(const std::string& path, const std::string& mode, bool hold) {
      hx::os::LaunchOptions options =
          hx::os::testing::ChildCaseOptions("lock_open", {path, mode, hold ? "hold" : "once"});
      options.stdin_stream = hx::os::StdStream::Pipe();
      auto launched = hx::os::DefaultProcessLauncher().Launch(options);
      if (!launched) return;
      process = std::move(*launched);
      input = process->TakeStdin();
      const int output = process->TakeStdout();
      std::string text;
      char buf[256];
      ssize_t n;
      while (text.find('\n', text.find("result=")) == std::string::npos &&
             (n = ::read(output, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      }
      ::close(output);
      const auto at = text.find("result=");
      result = at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 7);
      if (!hold) Release();
    }
    ~Child() { Release(); }
    void Release() {
      if (!process) return;
      ::close(input);
      (void)process->Wait();
      process.reset();
    }
    std::unique_ptr<hx::os::ChildProcess> process;
    int input = -1;
    int result = -1;
  };

  fs::path dir_;
  std::string file_;
};

TEST_F(HXLockManagerTest, LocksBindOpenersInOtherProcesses) {
  Helper::HXLockManager locks;
  const struct {
    bool allowRead;
    const char* other;
    int want;
  } kCases[] = {
      {true, "r/rw", 0},    // a reader that lets others write
      {true, "r/r", 32},    // a reader that does not
      {true, "w/rwd", 32},  // any writer
      {true, "d/rwd", 32},  // any deleter
      {false, "r/rwd", 32}, {false, "w/rwd", 32},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(locks.lock(file_, "ctx", c.allowRead));
    EXPECT_EQ(OpenInChild(file_, c.other), c.want) << c.allowRead << " " << c.other;
    ASSERT_TRUE(locks.unlock(file_));
  }
  EXPECT_EQ(OpenInChild(file_, "w/"), 0);  // released
}

TEST_F(HXLockManagerTest, TableKeepsTheFirstLockPerPath) {
  LogCapture log;
  Helper::HXLockManager locks;
  bool allowRead = true;
  std::string status = "stale";
  EXPECT_FALSE(locks.getLockStatus(file_, allowRead, status));
  EXPECT_EQ(status, "");
  ASSERT_TRUE(locks.lock(file_, "first", false));
  EXPECT_TRUE(locks.lock(file_, "second", true));  // answered from the table
  EXPECT_TRUE(log.has("Already in Lock Cache: " + file_));
  ASSERT_TRUE(locks.getLockStatus(file_, allowRead, status));
  EXPECT_EQ(status, "RDL");
  EXPECT_FALSE(allowRead);
  EXPECT_EQ(locks.size(), 1u);
  // Another spelling of the same file is another key, and its open meets the first lock.
  const std::string other = dir_.string() + "//doc.txt";
  EXPECT_FALSE(locks.lock(other, "third", true));
  EXPECT_TRUE(log.has("Failed to Open File " + other + " for Lock: 32"));
  EXPECT_TRUE(locks.unlock(file_));
  EXPECT_TRUE(locks.unlock(file_));  // not locked: still true
  EXPECT_TRUE(log.has("Failed to find file in cache for unlock: " + file_));
  EXPECT_EQ(locks.size(), 0u);
}

TEST_F(HXLockManagerTest, RefusesFoldersMissingFilesAndFilesOthersHold) {
  LogCapture log;
  Helper::HXLockManager locks;
  EXPECT_FALSE(locks.lock(dir_.string(), "c", true));
  EXPECT_TRUE(log.has("File Path is not a file and cannot be locked: " + dir_.string()));
  const std::string missing = (dir_ / "missing.txt").string();
  EXPECT_FALSE(locks.lock(missing, "c", true));
  EXPECT_TRUE(log.has("File Path doesn't exist for lock: " + missing));
  {
    Child writer(file_, "w/rwd", true);  // another program writes to the file
    ASSERT_EQ(writer.result, 0);
    EXPECT_FALSE(locks.lock(file_, "c", true));
    EXPECT_TRUE(log.has("Failed to Open File " + file_ + " for Lock: 32"));
    EXPECT_FALSE(locks.probe(file_));
  }
  EXPECT_TRUE(locks.probe(file_));
  EXPECT_EQ(locks.size(), 0u);
}

TEST_F(HXLockManagerTest, ProbeNeverReleasesOrEntersALock) {
  Helper::HXLockManager locks;
  ASSERT_TRUE(locks.lock(file_, "real", false));
  EXPECT_TRUE(locks.probe(file_));  // in the table: answered from it
  EXPECT_EQ(locks.size(), 1u);
  EXPECT_EQ(OpenInChild(file_, "r/rwd"), 32);  // the real lock still holds
  EXPECT_TRUE(locks.unlock(file_));
  EXPECT_TRUE(locks.probe(file_));
  EXPECT_EQ(locks.size(), 0u);
}

TEST_F(HXLockManagerTest, DestructionReleasesEveryLock) {
  {
    Helper::HXLockManager locks;
    ASSERT_TRUE(locks.lock(file_, "c", false));
  }
  EXPECT_EQ(OpenInChild(file_, "w/"), 0);
}

TEST_F(HXLockManagerTest, MapsTheLayersWindowsNumbers) {
  LogCapture log;
  hx::os::testing::FakeShareLock share;
  share.Fail(file_, hx::Error(hx::kPermissionDenied, "refused"));
  Helper::HXLockManager locks(share);
  EXPECT_FALSE(locks.lock(file_, "c", true));
  EXPECT_TRUE(log.has("Failed to Open File " + file_ + " for Lock: 5"));
  // The system's own number, when the error carries one, is the one printed.
  const std::string other = (dir_ / "other.txt").string();
  std::ofstream(other) << "x";
  share.Fail(other, hx::also(hx::Error(hx::os::kSharingViolation, "locked region"),
                             hx::os::WindowsErrorCode(33)));
  EXPECT_FALSE(locks.lock(other, "c", true));
  EXPECT_TRUE(log.has("Failed to Open File " + other + " for Lock: 33"));
  EXPECT_EQ(share.held(), 0);
}

#ifdef _WIN32
// A name the system refuses: the open's own error number (ERROR_INVALID_NAME), not the number
// of its kind.
TEST_F(HXLockManagerTest, PrintsTheSystemsNumberOfAFailedOpen) {
  LogCapture log;
  Helper::HXLockManager locks;
  const std::string bad = (dir_ / "bad<name>.txt").string();
  EXPECT_FALSE(locks.lock(bad, "c", true));
  EXPECT_TRUE(log.has("Failed to Open File " + bad + " for Lock: 123")) << ::testing::PrintToString(log.lines());
}
#endif

}  // namespace
