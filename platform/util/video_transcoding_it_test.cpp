// The probe, the size rule and a transcode with Debian's transcoder standing in for
// "ffmpegv.exe" in the host program's folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/testing/fake_system_info.h"
#include "pkg/testenv/testenv.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/util/path.h"
#include "platform/util/video_transcoding.h"

namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;

const char* const kTranscoder = "/usr/bin/ffmpeg";

TEST(RealTranscoderTest, ProbesAndTranscodesATwoSecondClip) {
  if (!fs::exists(kTranscoder)) {
    if (hx::testenv::InCi()) FAIL() << kTranscoder << " is missing (scripts/install-deps.sh)";
    GTEST_SKIP() << kTranscoder << " is missing (scripts/install-deps.sh)";
  }
  Nelvor::testing::ScratchDir scratch("real_xcode");
  const fs::path bin = scratch.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(kTranscoder, bin / "ffmpegv.exe");
  hx::os::testing::FakeSystemInfo info;
  info.program_file = (bin / "host").string();
  setSystemInfo(&info);
  struct Restore {
    ~Restore() { setSystemInfo(nullptr); }
  } restore;

  const fs::path media = scratch.path() / "media";
  fs::create_directories(media);
  const fs::path clip = media / "my \"clip\" -y.avi";
  const std::string make = std::string(kTranscoder) +
                           " -nostdin -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=10"
                           " -c:v mpeg4 '" +
                           clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  const std::string report = probeVideo(clip.string());
  EXPECT_NE(report.find("Video:"), std::string::npos) << report;
  std::string size;
  ASSERT_TRUE(getVideoSize(report, size)) << report;
  EXPECT_EQ(size, " -s 480x360 -aspect 1.33333");

  scratch.write("optff.tmpl",
                "-nostdin\n-v\nerror\n-y\n-i\n^INPUT^\n^SIZE^\n^MAPPING^\n-c:v mpeg4 -f mp4\n"
                "^OUTPUT^\n");
  VideoTranscoder transcoder([] { return false; });
  transcoder.xcodeVideo(clip.string());
  const fs::path copy = media / ".ttranscoded" / "my \"clip\" -y.mp4";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(media / ".ttranscoded" / "my \"clip\" -y.part"));
  const std::string copied = probeVideo(copy.string());
  EXPECT_NE(copied.find("480x360"), std::string::npos) << copied;
  EXPECT_NE(copied.find("mp4"), std::string::npos) << copied;
}

}  // namespace
}  // namespace Nelvor::Util
