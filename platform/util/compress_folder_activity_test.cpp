// The zips are read back with Info-ZIP's `unzip`, which is not there on the Windows side.
#ifndef _WIN32

#include "platform/util/compress_folder_activity.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/scratch_folder.h"
#include "platform/util/readable_text.h"

namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;

struct Command {
  int status = -1;
  std::string output;
};

Command runCommand(const std::string& command) {
  Command result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  result.status = ::pclose(pipe);
  return result;
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file of `size` bytes that takes no room on disk.
void writeSparse(const std::string& path, long long size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

// The zip's entry names, sorted.
std::vector<std::string> entries(const std::string& zip) {
  const Command list = runCommand("unzip -Z1 '" + zip + "'");
  std::vector<std::string> names;
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

class CompressFolderActivityTest : public ::testing::Test {
 protected:
  // Runs a job on the folder to its end.
  void zip(CompressFolderActivity& job) {
    job.activity().start(Poco::ThreadPool::defaultPool());
    job.activity().wait();
  }
  std::string zipPath(const std::string& name = "Nelvor_Zip_7.zip") const {
    return dir_.Path(name);
  }

  hx::testing::ScratchFolder dir_{"hx-zip"};
};

TEST_F(CompressFolderActivityTest, TopLevelKeepsOutHiddenFilesEarlierZipsAndDataFiles) {
  writeFile(dir_.Path("a.txt"), "alpha");
  writeFile(dir_.Path(".hidden"), "h");
  writeFile(dir_.Path("Nelvor_Zip_1.zip"), "old zip");
  writeFile(dir_.Path("nelvor.db"), "cache");
  writeFile(dir_.Path(".git/config"), "hidden folder");
  CompressFolderActivity job(dir_.path(), "Nelvor_Zip_7.zip");
  EXPECT_FALSE(job.isComplete());
  EXPECT_EQ(job.getFileSize(), 0);
  EXPECT_EQ(job.getFolder(), dir_.path());
  EXPECT_EQ(job.getFullPathToZip(), dir_.path() + "\\Nelvor_Zip_7.zip");

  zip(job);

  ASSERT_TRUE(job.isComplete());
  EXPECT_EQ(job.errorString(), "");
  EXPECT_EQ(job.getFileSize(), static_cast<int>(fs::file_size(zipPath())));
  EXPECT_EQ(entries(zipPath()), std::vector<std::string>{"a.txt"});
  const Command list = runCommand("unzip -l '" + zipPath() + "'");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.output.find("1 file"), std::string::npos) << list.output;
  EXPECT_EQ(runCommand("unzip -tq '" + zipPath() + "'").status, 0);
  EXPECT_EQ(runCommand("unzip -p '" + zipPath() + "' a.txt").output, "alpha");
  // Stored, not compressed.
  EXPECT_NE(runCommand("unzip -v '" + zipPath() + "'").output.find("Stored"), std::string::npos);
  EXPECT_EQ(job.getMessage(), "a.txtnline_");
  EXPECT_EQ(job.getMessage(), "");
}

// Below the top level hidden files and earlier zips go in, but the platform's data files never
// do: a profile database in a sub-folder must not reach whoever downloads the folder.
TEST_F(CompressFolderActivityTest, SubFoldersTakeHiddenFilesButNeverDataFiles) {
  writeFile(dir_.Path("sub/.hidden"), "h");
  writeFile(dir_.Path("sub/nelvor.db"), "cache");
  writeFile(dir_.Path("sub/Nelvor_Zip_2.zip"), "z");
  writeFile(dir_.Path("sub/deeper/PROFILE.DB"), "secret");
  writeFile(dir_.Path("sub/deeper/my-ini.db"), "secret");
  writeFile(dir_.Path("sub/deeper/profile.vr"), "secret");
  writeFile(dir_.Path("sub/deeper/rootlist.xml"), "secret");
  writeFile(dir_.Path("sub/deeper/b.txt"), "beta");
  fs::create_directories(dir_.Path("sub/empty"));
  CompressFolderActivity job(dir_.path(), "Nelvor_Zip_7.zip");

  zip(job);

  ASSERT_TRUE(job.isComplete());
  EXPECT_EQ(entries(zipPath()),
            (std::vector<std::string>{"sub/", "sub/.hidden", "sub/Nelvor_Zip_2.zip", "sub/deeper/",
                                      "sub/deeper/b.txt", "sub/empty/"}));
  EXPECT_EQ(runCommand("unzip -tq '" + zipPath() + "'").status, 0);
  EXPECT_EQ(runCommand("unzip -p '" + zipPath() + "' sub/deeper/b.txt").output, "beta");
  std::string progress = job.getMessage();
  EXPECT_NE(progress.find("b.txtnline_"), std::string::npos);
  EXPECT_EQ(progress.find(".db"), std::string::npos);
}

TEST_F(CompressFolderActivityTest, ProgressNamesAreEscapedAndAFileTheZipRefusesIsPassedOver) {
  // The zip refuses an entry name holding a backslash (on Windows "..\\" would climb out of the
  // folder it is unpacked in): the file is logged and left out, the rest goes in.
  writeFile(dir_.Path("sub/..\\escape.txt"), "x");
  writeFile(dir_.Path("sub/ok.txt"), "ok");
  writeFile(dir_.Path("a&b<c>.txt"), "amp");
  hx::testing::LogCapture log("CompressActivity");
  CompressFolderActivity job(dir_.path(), "Nelvor_Zip_7.zip");

  zip(job);

  ASSERT_TRUE(job.isComplete());
  EXPECT_EQ(entries(zipPath()), (std::vector<std::string>{"a&b<c>.txt", "sub/", "sub/ok.txt"}));
  EXPECT_EQ(runCommand("unzip -tq '" + zipPath() + "'").status, 0);
  EXPECT_TRUE(log.Contains("Zip Exception Ignoring processing file ..\\escape.txt"));
  EXPECT_NE(job.getMessage().find("a&amp;b&lt;c&gt;.txtnline_"), std::string::npos);
}

TEST_F(CompressFolderActivityTest, EntriesCarryTheLocalModificationTime) {
  const char* oldZone = std::getenv("TZ");
  const std::string saved = oldZone ? oldZone : "";
  ::setenv("TZ", "HXT-5", 1);  // five hours east of UTC
  ::tzset();
  writeFile(dir_.Path("sub/t.txt"), "t");
  const time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  const struct utimbuf times { when, when };
  ASSERT_EQ(::utime(dir_.Path("sub/t.txt").c_str(), &times), 0);
  CompressFolderActivity job(dir_.path(), "Nelvor_Zip_7.zip");

  zip(job);
  const Command info = runCommand("unzip -Z -T '" + zipPath() + "'");

  if (oldZone) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // The local date and time in that zone: 2023-11-15 03:13:20.
  EXPECT_NE(info.output.find("20231115.031320 sub/t.txt"), std::string::npos) << info.output;
}

TEST_F(CompressFolderActivityTest, TheSizeLimitIsInclusiveAndCheckedBeforeEachFile) {
  const struct {
    long long limit;
    bool fits;
  } kCases[] = {{1100, true}, {1099, false}, {600, false}};
  for (const auto& c : kCases) {
    hx::testing::ScratchFolder dir("hx-zip-limit");
    writeSparse(dir.Path("big"), 600);
    writeSparse(dir.Path("sub/smaller"), 500);
    CompressFolderActivity job(dir.path(), "Nelvor_Zip_1.zip");
    job.setSizeLimit(c.limit);

    zip(job);

    ASSERT_TRUE(job.isComplete()) << c.limit;
    const bool made = fs::exists(dir.Path("Nelvor_Zip_1.zip"));
    EXPECT_EQ(made, c.fits) << c.limit;
    if (c.fits) {
      EXPECT_GT(job.getFileSize(), 1100);
      EXPECT_EQ(job.errorString(), "");
    } else {
      EXPECT_EQ(job.getFileSize(), -1) << c.limit;
      EXPECT_EQ(job.errorString(),
                "Zip File Download Size of " + readableFileSize(c.limit, 2) + " Exceeded");
    }
  }
}

TEST_F(CompressFolderActivityTest, AFileOverOneGibibyteIsRefusedWithoutBeingRead) {
  writeSparse(dir_.Path("huge.bin"), CompressFolderActivity::kSizeLimit + 1);
  CompressFolderActivity job(dir_.path(), "Nelvor_Zip_7.zip");

  zip(job);

  ASSERT_TRUE(job.isComplete());
  EXPECT_EQ(job.getFileSize(), -1);
  // The limit as the readable-size helper writes it.
  EXPECT_EQ(job.errorString(), "Zip File Download Size of 1.00 GB Exceeded");
  EXPECT_FALSE(fs::exists(zipPath()));
  EXPECT_EQ(job.getMessage(), "");
}

TEST_F(CompressFolderActivityTest, AZipNotNamedLikeTheOthersIsStillLeftOutOfItself) {
  writeFile(dir_.Path("a.txt"), "alpha");
  CompressFolderActivity job(dir_.path(), "download.zip");

  zip(job);

  ASSERT_TRUE(job.isComplete());
  EXPECT_EQ(entries(dir_.Path("download.zip")), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(runCommand("unzip -tq '" + dir_.Path("download.zip") + "'").status, 0);
}

TEST_F(CompressFolderActivityTest, AMissingFolderFailsTheSetUpAndLeavesTheJobIncomplete) {
  hx::testing::LogCapture log("CompressActivity");
  CompressFolderActivity job(dir_.Path("gone"), "Nelvor_Zip_7.zip");

  zip(job);

  EXPECT_FALSE(job.isComplete());
  EXPECT_EQ(job.getFileSize(), 0);
  EXPECT_EQ(job.errorString(), "");
  const auto lines = log.Lines();
  const std::string prefix = "Nelvor::Util::CompressFolderActivity::doActivityException caught : ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(prefix, 0) == 0;
  })) << ::testing::PrintToString(lines);
  EXPECT_FALSE(log.Contains("CompressActivity Completed. "));
}

// Holds the run at its first log line until the test lets it go.
class GateChannel : public Poco::Channel {
 public:
  void log(const Poco::Message& msg) override {
    if (msg.getText().rfind("CompressActivity Starting", 0) != 0) return;
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void waitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

TEST_F(CompressFolderActivityTest, AbandoningARunningJobDeletesTheZip) {
  for (int i = 0; i < 20; ++i) writeFile(dir_.Path("f" + std::to_string(i)), "data");
  Poco::Logger& logger = Poco::Logger::get("CompressActivity");
  Poco::Channel::Ptr oldChannel = logger.getChannel();
  const int oldLevel = logger.getLevel();
  Poco::AutoPtr<GateChannel> gate(new GateChannel);
  logger.setChannel(gate);
  logger.setLevel(Poco::Message::PRIO_TRACE);
  {
    CompressFolderActivity job(dir_.path(), "Nelvor_Zip_7.zip");
    job.activity().start(Poco::ThreadPool::defaultPool());
    gate->waitHeld();
    job.activity().stop();  // what abandonZip does first, done while the run is held
    gate->open();
    job.abandonZip();  // waits for the run

    EXPECT_TRUE(job.isComplete());
    EXPECT_EQ(job.getFileSize(), -1);
    EXPECT_EQ(job.errorString(), "");
    EXPECT_FALSE(fs::exists(zipPath()));
  }
  logger.setChannel(oldChannel);
  logger.setLevel(oldLevel);
}

// A finished job's zip outlives "abandonzip" so that it can still be fetched: it goes with the
// job, unless a download of it has started (the end of the send deletes it then).
TEST_F(CompressFolderActivityTest, AbandoningAFinishedJobKeepsItsZipUntilTheJobGoes) {
  writeFile(dir_.Path("a.txt"), "alpha");
  for (bool downloaded : {false, true}) {
    SCOPED_TRACE(downloaded ? "downloaded" : "never downloaded");
    {
      CompressFolderActivity job(dir_.path(), "Nelvor_Zip_7.zip");
      zip(job);
      ASSERT_TRUE(fs::exists(zipPath()));
      job.abandonZip();
      EXPECT_TRUE(fs::exists(zipPath()));
      EXPECT_GT(job.getFileSize(), 0);
      job.downloadStarted(downloaded);
    }
    EXPECT_EQ(fs::exists(zipPath()), downloaded);
    fs::remove(zipPath());
  }
  // A finished job that nobody abandoned leaves its zip when it goes.
  {
    CompressFolderActivity job(dir_.path(), "Nelvor_Zip_7.zip");
    zip(job);
  }
  EXPECT_TRUE(fs::exists(zipPath()));
}

TEST(CompressFolderActivityClockTest, AJobNobodyPolledForMoreThanSixtySecondsIsAbandoned) {
  auto clock = std::make_shared<ManualClock>();
  CompressFolderActivity job("/nowhere", "Nelvor_Zip_1.zip", clock);
  EXPECT_FALSE(job.isAbandoned());
  clock->advanceSeconds(60);
  EXPECT_FALSE(job.isAbandoned());
  clock->advanceSeconds(1);
  EXPECT_TRUE(job.isAbandoned());
  job.getMessage();
  EXPECT_FALSE(job.isAbandoned());
  clock->advance(Poco::Timespan(60, 999999));
  EXPECT_FALSE(job.isAbandoned());  // whole seconds only
  clock->advanceSeconds(1);
  EXPECT_TRUE(job.isAbandoned());
}

TEST(CompressFolderActivityFlagsTest, DownloadStartedIsSetByTheDownload) {
  CompressFolderActivity job("C:\\data", "Nelvor_Zip_1.zip");
  EXPECT_EQ(job.getFullPathToZip(), "C:\\data\\Nelvor_Zip_1.zip");
  EXPECT_FALSE(job.downloadStarted());
  job.downloadStarted(true);
  EXPECT_TRUE(job.downloadStarted());
}

}  // namespace
}  // namespace Nelvor::Util

#endif  // _WIN32
