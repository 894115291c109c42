#include "platform/util/video_transcoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "os/testing/fake_system_info.h"
#include "os/windows_command_line.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/testing/fake_transcoder.h"
#include "platform/util/path.h"

namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;

// The arguments a program receives for `pieces` on its command line.
std::vector<std::string> argumentsOf(const std::vector<std::string>& pieces) {
  std::vector<std::string> args =
      hx::os::ParseWindowsCommandLine(buildLaunchCommandLine("prog", pieces));
  args.erase(args.begin());
  return args;
}

TEST(VideoSizeTest, SizeOptionsFollowTheFirstFrameSizeAfterVideo) {
  struct Case {
    std::string report;
    std::string options;  // empty: no size
  };
  const std::vector<Case> cases = {
      {"Stream #0.0: Video: h264, yuv420p, 1280x720 [SAR 1:1 DAR 16:9], 25 fps",
       " -s 640x360 -aspect 1.77778"},
      {"Video: mpeg2video, yuv420p, 720x576, 25 tbr", " -s 450x360 -aspect 1.25"},
      {"Video: x, 1000x720", " -s 500x360 -aspect 1.38889"},
      {"Video: x, 1001x720", " -s 500x360 -aspect 1.39028"},
      {"Video: x, 1003x720", " -s 502x360 -aspect 1.39306"},
      // The codec tag's "x" splits it in two, but its first part does not begin with a digit.
      {"Video: mpeg4 (Simple Profile) (XVID / 0x44495658), yuv420p, 640x480",
       " -s 480x360 -aspect 1.33333"},
      // Only the first "Video:" counts.
      {"Video: h264, 320x240\nVideo: h264, 1280x720", " -s 480x360 -aspect 1.33333"},
      {"Stream #0.0: Audio: mp3, 44100 Hz, stereo 1280x720", ""},
      {"Video: h264, yuv420p, 25 fps", ""},
      {"Video: h264, 1x2x3, 640x0, x720", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string options = "unchanged";
    EXPECT_EQ(getVideoSize(c.report, options), !c.options.empty()) << c.report;
    EXPECT_EQ(options, c.options.empty() ? "unchanged" : c.options) << c.report;
  }
}

TEST(VideoSizeTest, LeadingNumbers) {
  EXPECT_EQ(parseLeadingNumber("720 [SAR 1:1 DAR 16:9]"), 720);
  EXPECT_EQ(parseLeadingNumber("0042"), 42);
  for (const std::string bad : {"", " 720", "x720", "-5", "99999999999"}) {
    try {
      parseLeadingNumber(bad);
      ADD_FAILURE() << "parsed " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Not a valid number");
    }
  }
}

class CommandTemplateTest : public ::testing::Test {
 protected:
  Nelvor::testing::ScratchDir scratch_{"cmd_template"};
};

TEST_F(CommandTemplateTest, MissingTemplatesRaiseTheirTexts) {
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"optff.tmpl", "TemplateFF File not found!"},
           {"liveff.tmpl", "TemplateFF File not found!"},
           {"liveseg.tmpl", "TemplateSeg File not found!"}}) {
    try {
      readCommandTemplate(file, {});
      ADD_FAILURE() << file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST_F(CommandTemplateTest, LinesBecomePiecesWithThePlaceholdersReplaced) {
  scratch_.write("optff.tmpl",
                 "-y\r\n-i\r\n^INPUT^\r\n^SIZE^\n^MAPPING^\n\n-vcodec libx264 -preset "
                 "fast\n^OUTPUT^");
  const auto pieces = readCommandTemplate("optff.tmpl", {{"^INPUT^", "/m/clip.avi", true},
                                                         {"^SIZE^", " -s 640x360", false},
                                                         {"^MAPPING^", "", false},
                                                         {"^OUTPUT^", "/m/clip.part", true}});
  EXPECT_EQ(pieces, (std::vector<std::string>{"-y", "-i", "/m/clip.avi", " -s 640x360",
                                              "-vcodec libx264 -preset fast", "/m/clip.part"}));
  EXPECT_EQ(argumentsOf(pieces),
            (std::vector<std::string>{"-y", "-i", "/m/clip.avi", "-s", "640x360", "-vcodec",
                                      "libx264", "-preset", "fast", "/m/clip.part"}));
}

TEST_F(CommandTemplateTest, ALongLineIsCutAndEndsTheReading) {
  scratch_.write("liveseg.tmpl", "first\n" + std::string(1200, 'a') + "\nnever\n");
  EXPECT_EQ(readCommandTemplate("liveseg.tmpl", {}),
            (std::vector<std::string>{"first", std::string(999, 'a')}));
}

// A name that can be written by anyone with access to a shared folder reaches the program as one
// argument, whether the template writes it bare or between quotes of its own, and a placeholder
// name inside it is not replaced.
TEST_F(CommandTemplateTest, PathsReachTheProgramAsOneArgumentWhateverTheyHold) {
  scratch_.write("optff.tmpl", "-i\n^INPUT^\n-vf \"movie=^INPUT^\"\n^OUTPUT^\n");
  for (const std::string path : {"/m/my clip -y /tmp/x.mp4.avi", "/m/a \\\"b\\\\\" c.avi",
                                 "/m/^OUTPUT^ x.avi", "/m/dir\\", "/m/plain.avi", ""}) {
    const auto pieces = readCommandTemplate(
        "optff.tmpl", {{"^INPUT^", path, true}, {"^OUTPUT^", "/o/x y.part", true}});
    EXPECT_EQ(argumentsOf(pieces),
              (std::vector<std::string>{"-i", path, "-vf", "movie=" + path, "/o/x y.part"}))
        << path;
  }
}

// A test's host program folder holding the fake transcoder, a working folder holding
// "optff.tmpl", and a media folder.
class XcodeVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.program_file = (bin() / "host").string();
    setSystemInfo(&info_);
    Nelvor::testing::installFakeTranscoders(bin());
    scratch_.write("optff.tmpl", "-y\n-i\n^INPUT^\n^SIZE^\n^MAPPING^\n^OUTPUT^\n");
    fs::create_directories(media());
  }
  void TearDown() override {
    fs::remove(bin() / "ffmpegv.hang");
    setSystemInfo(nullptr);
  }

  fs::path bin() const { return scratch_.path() / "bin"; }
  fs::path media() const { return scratch_.path() / "media"; }
  fs::path copies() const { return media() / ".ttranscoded"; }
  std::string video(const std::string& name) const {
    std::ofstream(media() / name) << "video";
    return (media() / name).string();
  }
  std::vector<std::vector<std::string>> calls() const {
    return Nelvor::testing::fakeProgramCalls(bin(), "ffmpegv.exe");
  }
  void steer(const std::string& file, const std::string& text) const {
    std::ofstream(bin() / file) << text;
  }

  Nelvor::testing::ScratchDir scratch_{"xcode"};
  hx::os::testing::FakeSystemInfo info_;
  std::atomic<bool> stopped_{false};
  VideoTranscoder transcoder_{[this] { return stopped_.load(); }};
};

TEST_F(XcodeVideoTest, TranscodesIntoTheCopyFolderWithTheProbedSize) {
  hx::testing::LogCapture log("JobActivity");
  const std::string path = video("my \"clip\" -y ^OUTPUT^.avi");
  transcoder_.xcodeVideo(path);

  const fs::path copy = copies() / "my \"clip\" -y ^OUTPUT^.mp4";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copies() / "my \"clip\" -y ^OUTPUT^.part"));
  std::ifstream in(copy);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "start of " + path + "\nend\n");

  const std::string part = (copies() / "my \"clip\" -y ^OUTPUT^.part").string();
  const auto runs = calls();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-i", path}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-y", "-i", path, "-s", "640x360", "-aspect",
                                               "1.77778", part}));
  EXPECT_TRUE(log.Contains("Launched video xcode  -y  -i  " + hx::os::QuoteWindowsArg(path) +
                           "   -s 640x360 -aspect 1.77778  " + hx::os::QuoteWindowsArg(part) +
                           " "));
  EXPECT_EQ(transcoder_.processId(), 0u);
}

TEST_F(XcodeVideoTest, AFinishedCopyIsNeverMadeAgain) {
  hx::testing::LogCapture log("JobActivity");
  transcoder_.xcodeVideo(video("clip.avi"));
  const std::string mkv = video("clip.mkv");
  transcoder_.xcodeVideo(mkv);
  EXPECT_EQ(calls().size(), 2u);  // one probe and one transcode, both for clip.avi
  std::string folder;
  std::string name;
  splitFolder(mkv, name, folder);
  EXPECT_TRUE(
      log.Contains("Nelvor::Util::MediaJobActivity::xcodeVideo Detected previously "
                   "transcoded file " +
                   folder + ".ttranscoded\\clip.mp4 . Skipping"));
}

TEST_F(XcodeVideoTest, AReportWithoutASizeGivesTheDefaultSize) {
  steer("ffmpegv.report", "Input #0, avi, from 'x':\n  Stream #0.0: Audio: mp3\n");
  const std::string path = video("clip.avi");
  transcoder_.xcodeVideo(path);
  const auto runs = calls();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-y", "-i", path, "-s", "640x480",
                                               (copies() / "clip.part").string()}));
  EXPECT_TRUE(fs::exists(copies() / "clip.mp4"));
}

// A failed transcoder's output is no copy: it is removed, the failure logged, and the next job
// tries again.
TEST_F(XcodeVideoTest, AFailingTranscoderLeavesNoCopyAndIsTriedAgain) {
  hx::testing::LogCapture log("JobActivity");
  steer("ffmpegv.exit", "3");
  const std::string path = video("clip.avi");
  transcoder_.xcodeVideo(path);
  EXPECT_FALSE(fs::exists(copies() / "clip.mp4"));
  EXPECT_FALSE(fs::exists(copies() / "clip.part"));
  std::string folder;
  std::string name;
  splitFolder(path, name, folder);
  EXPECT_TRUE(
      log.Contains("Nelvor::Util::MediaJobActivity::xcodeVideo Transcoder failed with "
                   "exit status 3 for video-" +
                   path + ", removed " + folder + ".ttranscoded\\clip.part"));

  fs::remove(bin() / "ffmpegv.exit");
  transcoder_.xcodeVideo(path);
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_TRUE(fs::exists(copies() / "clip.mp4"));
}

TEST_F(XcodeVideoTest, AStoppedTranscodeLeavesItsPartFile) {
  steer("ffmpegv.hang", "");
  std::thread run([&] { transcoder_.xcodeVideo(video("clip.avi")); });
  while (transcoder_.processId() == 0 || !fs::exists(copies() / "clip.part")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopped_ = true;
  transcoder_.stop();
  run.join();
  EXPECT_TRUE(fs::exists(copies() / "clip.part"));
  EXPECT_FALSE(fs::exists(copies() / "clip.mp4"));
  EXPECT_EQ(transcoder_.processId(), 0u);
  transcoder_.stop();  // nothing runs any more: harmless
}

TEST_F(XcodeVideoTest, FailuresBeforeTheTranscoderAreLogged) {
  hx::testing::LogCapture log("JobActivity");
  transcoder_.xcodeVideo((media() / "missing.avi").string());
  transcoder_.xcodeVideo(media().string());
  EXPECT_TRUE(calls().empty());

  fs::remove(scratch_.path() / "optff.tmpl");
  const std::string path = video("clip.avi");
  transcoder_.xcodeVideo(path);
  EXPECT_TRUE(log.Contains(":E: Std exception while transcoding video-" + path));
  EXPECT_EQ(calls().size(), 1u);  // the probe only

  fs::remove_all(copies());
  std::ofstream(copies()) << "a file";
  transcoder_.xcodeVideo(path);
  std::string folder;
  std::string name;
  splitFolder(path, name, folder);
  EXPECT_TRUE(log.Contains("Nelvor::Util::MediaJobActivity::xcodeVideo Folder " + folder +
                           ".ttranscoded exists but is not a folder!. Cannot transcode "));
}

TEST_F(XcodeVideoTest, AProgramThatCannotStartIsLogged) {
  hx::testing::LogCapture log("JobActivity");
  fs::remove(bin() / "ffmpegv.exe");
  info_.program_file = "/nonexistent/host";
  const std::string path = video("clip.avi");
  transcoder_.xcodeVideo(path);
  EXPECT_TRUE(
      log.Contains(":E: Poco exception [System exception: Cannot launch process: "
                   "ffmpegv.exe][Cannot launch process: ffmpegv.exe] while transcoding video-" +
                   path));
  EXPECT_EQ(probeVideo(path), "");
}

}  // namespace
}  // namespace Nelvor::Util
