/*
 * Runs LiveStreamJobActivity against fake transcoder and segmenter programs in a scratch folder
 * and checks what it leaves behind: files, recorded program arguments, posted messages and log
 * lines. Apart from the path checks at the start, the tests share one fixture, which points the
 * system info at the folder of the fakes before a job starts. A full run calls the transcoder
 * twice, first to probe the video and then to stream it into the segmenter. Small control files
 * beside the programs make a fake hang or change its report, so a test can stop a job at a chosen
 * point.
 */
#include "platform/util/live_stream_job_activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/testing/fake_system_info.h"
#include "os/testing/fake_thread_priority.h"
#include "platform/misc/singletons.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/testing_service.h"
#include "platform/testing/fake_transcoder.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"

namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;
using Nelvor::testing::fakeProgramCalls;

TEST(LiveStreamFoldersTest, StreamFolderAndPlaylistBesideTheVideo) {
  EXPECT_EQ(LiveStreamJobActivity::streamFolder("D:\\Movies\\clip.avi"),
            "D:/Movies/.ttranscoded/clip/");
  EXPECT_EQ(LiveStreamJobActivity::playlist("D:\\Movies\\clip.avi"),
            "D:/Movies/.ttranscoded/clip/stream.m3u8");
  EXPECT_EQ(LiveStreamJobActivity::streamFolder("/m/a.b.mkv"), "/m/.ttranscoded/a.b/");
}

// The fake transcoder and segmenter in the host program's folder, the templates in the working
// folder, a recording "UserManager" and fake thread priorities.
class LiveStreamJobTest : public ::testing::Test {
 protected:
  // The system info has to name a program file in bin() before a job starts, because the programs
  // are looked up beside it. The templates hold one entry per line; a line such as ^SIZE^ or
  // ^MAPPING^ can turn into several arguments.
  void SetUp() override {
    info_.program_file = (bin() / "host").string();
    setSystemInfo(&info_);
    Nelvor::testing::installFakeTranscoders(bin());
    scratch_.write("liveff.tmpl", "-i\n^INPUT^\n^SIZE^\n^MAPPING^\n-f\nmpegts\npipe:1\n");
    scratch_.write("liveseg.tmpl", "^M3U8FOLDER^\n^M3U8FILE^\n");
    fs::create_directories(media());
    ASSERT_TRUE(userManager_.startup(Nelvor::Dispatcher()));
  }
  // A test that failed early may leave a fake waiting on its control file, so these go first;
  // removing a file that does not exist is no error. The global system info points at a member of
  // this fixture and must be reset before that member is destroyed.
  void TearDown() override {
    fs::remove(bin() / "ffmpegv.hang");
    fs::remove(bin() / "ffmpegv.probehang");
    userManager_.shutdown();
    setSystemInfo(nullptr);
  }

  fs::path bin() const { return scratch_.path() / "bin"; }
  fs::path media() const { return scratch_.path() / "media"; }
  std::string video(const std::string& name) const {
    std::ofstream(media() / name) << "video";
    return (media() / name).string();
  }
  void steer(const std::string& file, const std::string& text) const {
    std::ofstream(bin() / file) << text;
  }
  // Waits until `done` holds, at most 30 seconds; the failure says what `seen` gives then.
  static ::testing::AssertionResult waitUntil(const std::function<bool()>& done,
                                              const std::function<std::string()>& seen) {
    // The condition is tested before the deadline, so one that already holds passes without a
    // sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        return ::testing::AssertionFailure() << "not after 30 s; seen: " << seen();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionSuccess();
  }
  // The size of a file the programs write, or "absent".
  static std::string sizeOf(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return file.filename().string() + ": " + (ec ? std::string("absent") : std::to_string(size));
  }
  // The operations the user manager received, once a marker posted now has arrived after them.
  std::vector<std::string> operationsReceived() {
    auto marker = MessageUtil::createNewMessage("UserManager", "MARKER");
    // The count is taken before the marker is posted. With one JOBCOMPLETE already recorded it is
    // 1, so the wait is for 2 messages and the result is JOBCOMPLETE alone. A test can thus show
    // that nothing was posted without sleeping for a guessed time.
    const size_t before = userManager_.received().size();
    Nelvor::Dispatcher()->postMessage(marker);
    std::vector<std::string> operations;
    for (const auto& message : userManager_.waitFor(before + 1)) {
      if (message->getOperation() != "MARKER") operations.push_back(message->getOperation());
    }
    return operations;
  }

  Nelvor::testing::ScratchDir scratch_{"live_stream"};
  hx::os::testing::FakeSystemInfo info_;
  hx::os::testing::FakeThreadPriority priority_;
  System::testing::RecordingService userManager_{"UserManager"};
};

TEST_F(LiveStreamJobTest, StreamsThroughTheSegmenterAndPostsJobComplete) {
  hx::testing::LogCapture log("JobActivity");
  const std::string path = video("my \"clip\" -y.avi");
  LiveStreamJobActivity job(path, priority_);
  EXPECT_EQ(job.getFolder(), path);
  EXPECT_EQ(job.getTotal(), 1);
  EXPECT_EQ(job.getCompleted(), 0);
  EXPECT_FALSE(job.isComplete());
  job.start();
  job.wait();
  ASSERT_TRUE(job.isComplete());
  EXPECT_EQ(job.getTotal(), 1);
  // The counter stays at 0 for a finished job, so isComplete() is what tells the end, not
  // getCompleted() against getTotal().
  EXPECT_EQ(job.getCompleted(), 0);

  const fs::path folder = media() / ".ttranscoded" / "my \"clip\" -y";
  const std::string folderText = LiveStreamJobActivity::streamFolder(path);
  const std::string listText = LiveStreamJobActivity::playlist(path);
  EXPECT_EQ(folderText, folder.string() + "/");
  // The playlist is polled for, not expected the moment wait() returns. The segment is then
  // checked at once, which relies on the playlist being written after it.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(folder / "stream.m3u8"); },
                        [&] { return sizeOf(folder / "stream.m3u8"); }));
  EXPECT_EQ(fs::file_size(folder / "segment0.ts"), 100000u);

  const auto transcoder = fakeProgramCalls(bin(), "ffmpegv.exe");
  // The first call is the probe, with nothing but the input. The second is built from liveff.tmpl:
  // ^SIZE^ gave four arguments, with 640 / 360 = 1.77778 as the aspect, and ^MAPPING^ gave four
  // more.
  ASSERT_EQ(transcoder.size(), 2u);
  EXPECT_EQ(transcoder[0], (std::vector<std::string>{"-i", path}));
  EXPECT_EQ(transcoder[1],
            (std::vector<std::string>{"-i", path, "-s", "640x360", "-aspect", "1.77778", "-map",
                                      "0.0:0.0", "-map", "0.1:0.1", "-f", "mpegts", "pipe:1"}));
  EXPECT_EQ(fakeProgramCalls(bin(), "segmenter.exe"),
            (std::vector<std::vector<std::string>>{{folderText, listText}}));

  const auto received = userManager_.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->getOperation(), "JOBCOMPLETE");
  const Data::AuthKey& key = received[0]->getAuthKey();
  EXPECT_EQ(key.authSource(), 70);
  EXPECT_EQ(key.authRole(), Data::AuthKey::AUTH_ROLE_OWNER);
  EXPECT_EQ(key.authLocation(), Data::AuthKey::AUTH_LOCATION_LOCAL);
  EXPECT_EQ(key.authContext(), "");

  // The run's thread went to the lowest priority and got its former one back.
  const auto calls = priority_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, hx::os::testing::FakeThreadPriority::kLowest);
  EXPECT_EQ(calls[1].second, 0);
  EXPECT_FALSE(log.Contains("HXA failed to change thread priority "));
  EXPECT_TRUE(log.Contains("Starting Job : " + path));
  EXPECT_TRUE(log.Contains("*** JOB complete"));

  // Stopping a finished stream touches no process and posts nothing.
  job.stop();
  EXPECT_TRUE(job.isComplete());
  EXPECT_EQ(operationsReceived(), (std::vector<std::string>{"JOBCOMPLETE"}));
}

TEST_F(LiveStreamJobTest, StreamMappingFollowsTheReport) {
  struct Case {
    std::string streams;
    std::vector<std::string> mapping;
  };
  // The first pair maps the video stream to output 0.0, the second the audio stream to 0.1,
  // whatever their order in the report. With audio at 0.0 and video at 0.1 the inputs therefore
  // swap. Without an audio line the second pair stays 0.1:0.1, and a Data stream is passed over.
  const std::vector<Case> cases = {
      {"  Stream #0.0: Video: h264, 640x480\n  Stream #0.1: Audio: aac, 44100 Hz\n",
       {"-map", "0.0:0.0", "-map", "0.1:0.1"}},
      {"  Stream #0.0: Audio: aac, 44100 Hz\n  Stream #0.1: Video: h264, 640x480\n",
       {"-map", "0.1:0.0", "-map", "0.0:0.1"}},
      {"  Stream #0.0: Video: h264, 640x480\n", {"-map", "0.0:0.0", "-map", "0.1:0.1"}},
      {"  Stream #0.0: Data: none\n  Stream #0.2: Video: h264, 640x480\n"
       "  Stream #0.3: Audio: mp3\n",
       {"-map", "0.2:0.0", "-map", "0.3:0.1"}},
  };
  for (const auto& c : cases) {
    steer("ffmpegv.report", "Input #0, avi, from 'x':\n" + c.streams);
    // The record of calls outlives a job, so it is removed to make the two calls counted below
    // those of this case.
    fs::remove(bin() / "ffmpegv.exe.calls");
    LiveStreamJobActivity job(video("clip.avi"), priority_);
    job.start();
    job.wait();
    const auto calls = fakeProgramCalls(bin(), "ffmpegv.exe");
    ASSERT_EQ(calls.size(), 2u) << c.streams;
    // The call ends in four mapping arguments followed by -f, mpegts and pipe:1. Of 13 arguments
    // this takes those at index 6 to 9.
    const std::vector<std::string> mapping(calls[1].end() - 7, calls[1].end() - 3);
    EXPECT_EQ(mapping, c.mapping) << c.streams;
  }
}

TEST_F(LiveStreamJobTest, StopEndsTheProgramsAndPostsNothing) {
  steer("ffmpegv.hang", "");
  const std::string path = video("clip.avi");
  LiveStreamJobActivity job(path, priority_);
  job.start();
  const fs::path segment = media() / ".ttranscoded" / "clip" / "segment0.ts";
  // The transcoder has streamed its first part and hangs.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::error_code ec;
        return fs::file_size(segment, ec) == 50000u && !ec;
      },
      [&] { return sizeOf(segment); }));
  job.stop();
  job.wait();  // returns only once the hanging transcoder has been ended
  // A stopped job counts as complete too; it differs from a finished one in that no JOBCOMPLETE is
  // posted.
  EXPECT_TRUE(job.isComplete()) << "running: " << job.isRunning();
  EXPECT_FALSE(job.isRunning());
  EXPECT_TRUE(operationsReceived().empty());
  // What was streamed so far stays.
  EXPECT_EQ(fs::file_size(segment), 50000u);
}

TEST_F(LiveStreamJobTest, AStopDuringTheProbeStartsNoProgram) {
  steer("ffmpegv.probehang", "");
  LiveStreamJobActivity job(video("clip.avi"), priority_);
  job.start();
  ASSERT_TRUE(waitUntil([&] { return fakeProgramCalls(bin(), "ffmpegv.exe").size() == 1; },
                        [&] {
                          return std::to_string(fakeProgramCalls(bin(), "ffmpegv.exe").size()) +
                                 " transcoder calls";
                        }));
  // The stop has to come before the probe is released. The other way round, the job could start
  // the streaming programs before it sees the stop.
  job.stop();
  fs::remove(bin() / "ffmpegv.probehang");
  job.wait();
  EXPECT_TRUE(job.isComplete());
  EXPECT_EQ(fakeProgramCalls(bin(), "ffmpegv.exe").size(), 1u);  // the probe only
  EXPECT_TRUE(fakeProgramCalls(bin(), "segmenter.exe").empty());
  EXPECT_TRUE(operationsReceived().empty());
}

TEST_F(LiveStreamJobTest, AMissingTemplateEndsTheWorkButTheJobCompletes) {
  fs::remove(scratch_.path() / "liveseg.tmpl");
  LiveStreamJobActivity job(video("clip.avi"), priority_);
  job.start();
  job.wait();
  EXPECT_TRUE(job.isComplete());
  // The one call is the probe, so the missing segmenter template ends the work before streaming
  // starts. JOBCOMPLETE still goes out, which means the message alone does not prove that a stream
  // exists.
  EXPECT_EQ(fakeProgramCalls(bin(), "ffmpegv.exe").size(), 1u);
  EXPECT_EQ(operationsReceived(), (std::vector<std::string>{"JOBCOMPLETE"}));
}

TEST_F(LiveStreamJobTest, APriorityThatDoesNotChangeIsLogged) {
  hx::testing::LogCapture log("JobActivity");
  // This must be set before start(), since the run changes its priority itself. The full run above
  // expects the same log text to be absent.
  priority_.IgnoreChanges(true);
  LiveStreamJobActivity job(video("clip.avi"), priority_);
  job.start();
  job.wait();
  EXPECT_TRUE(log.Contains("HXA failed to change thread priority "));
}

}  // namespace
}  // namespace Nelvor::Util
