// End to end, in one process: the job manager runs a media job over generated photos, music and
// videos with the stand-in transcoder, a live stream pre-empts it, and the media job runs again
// behind the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/testing/fake_system_info.h"
#include "os/testing/fake_thread_priority.h"
#include "platform/data/auth_key.h"
#include "platform/data/nelvor_cache_db.h"
#include "platform/data/testing/pictures.h"
#include "platform/misc/singletons.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/system/testing_service.h"
#include "platform/testing/fake_transcoder.h"
#include "platform/util/job_manager.h"
#include "platform/util/path.h"

namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;
using Data::Testing::makeJpeg;
using Data::Testing::makePng;
using Data::Testing::writeBytes;
using Nelvor::testing::fakeProgramCalls;

class JobsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host program's folder holds the transcoder and the segmenter; the working folder the
    // templates and the generic pictures.
    info_.program_file = (bin() / "host").string();
    setSystemInfo(&info_);
    Nelvor::testing::installFakeTranscoders(bin());
    app_.write("optff.tmpl", "-i\n^INPUT^\n^SIZE^\n^MAPPING^\n-y\n^OUTPUT^\n");
    app_.write("liveff.tmpl", "-i\n^INPUT^\n^SIZE^\n^MAPPING^\n-f\nmpegts\npipe:1\n");
    app_.write("liveseg.tmpl", "^M3U8FOLDER^\n^M3U8FILE^\n");
    hx::testing::writeZip("resources.zip", {{"standard/genericmusic.jpg", makeJpeg(200, 100)},
                                            {"standard/genericvideo.jpg", makeJpeg(100, 200)},
                                            {"standard/genericphoto.jpg", makeJpeg(300, 300)}});
    ASSERT_TRUE(userManager_.startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    fs::remove(bin() / "ffmpegv.hang");
    userManager_.shutdown();
    setSystemInfo(nullptr);
  }

  fs::path bin() const { return app_.path() / "bin"; }
  fs::path media() const { return app_.path() / "media"; }
  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((media() / relative).parent_path());
    writeBytes((media() / relative).string(), bytes);
  }
  static void waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done());
  }
  static bool cached(const fs::path& folder, const std::string& key, bool slide = false) {
    Data::NelvorCacheDB db(folder.string() + "/");
    return (slide ? db.getSlideImage(key) : db.getThumbImage(key)) != nullptr;
  }
  // The job list with its ids left out.
  std::string jobsWithoutIds() {
    std::string list = manager_.getJobList();
    for (auto at = list.find("<id>"); at != std::string::npos; at = list.find("<id>", at + 1)) {
      list.erase(at + 4, list.find("</id>", at) - at - 4);
    }
    return list;
  }
  // Transcodes (not probes) the stand-in transcoder has begun so far.
  std::size_t transcodes() const {
    std::size_t count = 0;
    for (const auto& call : fakeProgramCalls(bin(), "ffmpegv.exe")) count += call.size() > 2;
    return count;
  }

  Nelvor::testing::ScratchDir app_{"jobs_end_to_end"};
  hx::os::testing::FakeSystemInfo info_;
  hx::os::testing::FakeThreadPriority priority_;
  System::testing::RecordingService userManager_{"UserManager"};
  JobManager manager_{std::make_shared<StandardJobFactory>(priority_)};
};

TEST_F(JobsEndToEndTest, ALiveStreamPreEmptsTheMediaJobWhichRunsAgainBehindIt) {
  write("a.jpg", makeJpeg(800, 600));
  write("trip/b.png", makePng(640, 480));
  write("c.mp3", "not really music");
  write("trip/d.MP4", "video one");
  write("e.mkv", "video two");
  const std::string folder = media().string();

  // The transcoder hangs in the middle of the media job's first transcode.
  std::ofstream(bin() / "ffmpegv.hang") << "";
  manager_.startMediaProcessJob(folder);
  waitUntil([&] { return transcodes() == 1; });
  EXPECT_EQ(jobsWithoutIds(), "<jobs><job><id></id><folder>" + folder +
                                  "</folder><total>5</total><completed>3</completed>"
                                  "<type>mediajob</type></job></jobs>");

  const std::string stream = (media() / "e.mkv").string();
  std::string streamId;
  manager_.startLiveStreamJob(stream, streamId);
  EXPECT_EQ(jobsWithoutIds(), "<jobs><job><id></id><folder>" + stream +
                                  "</folder><total>1</total><completed>0</completed>"
                                  "<type>livestreamjob</type></job><job><id></id><folder>" +
                                  folder +
                                  "</folder><total>0</total><completed>0</completed>"
                                  "<type>mediajob</type></job></jobs>");
  EXPECT_EQ(manager_.getJobList().find("<id>" + streamId + "</id>"), 11u);
  fs::remove(bin() / "ffmpegv.hang");

  // The stream ends with its playlist and reports its end; the stopped media job reported none.
  waitUntil([&] { return fs::exists(media() / ".ttranscoded" / "e" / "stream.m3u8"); });
  auto received = userManager_.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->getOperation(), "JOBCOMPLETE");

  // What the user manager's deferred "JOBCOMPLETE" does: clear the finished jobs and start the
  // next, the requeued media job, which ends with its own "JOBCOMPLETE".
  waitUntil([&] {
    manager_.clearJobs(false);  // the stream is cleared once its thread has let go of it
    return manager_.getJobList().find("livestreamjob") == std::string::npos;
  });
  manager_.clearJobs(true);
  received = userManager_.waitFor(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1]->getOperation(), "JOBCOMPLETE");
  waitUntil(
      [&] { return manager_.getJobList().find("<completed>5</completed>") != std::string::npos; });
  EXPECT_EQ(jobsWithoutIds(), "<jobs><job><id></id><folder>" + folder +
                                  "</folder><total>5</total><completed>5</completed>"
                                  "<type>mediajob</type></job></jobs>");

  // Every file has its pictures in its folder's "nelvor.db", every video its copy.
  EXPECT_TRUE(cached(media(), "a.jpg"));
  EXPECT_TRUE(cached(media(), "a.jpg_600x600"));
  EXPECT_TRUE(cached(media(), "a.jpg_2048x1536", true));
  EXPECT_TRUE(cached(media() / "trip", "b.png"));
  EXPECT_TRUE(cached(media() / "trip", "b.png_2048x1536", true));
  EXPECT_TRUE(cached(media(), "c.mp3"));
  EXPECT_TRUE(cached(media(), "c.mp3_600x600"));
  EXPECT_TRUE(cached(media(), "e.mkv"));
  EXPECT_TRUE(cached(media() / "trip", "d.MP4_600x600"));
  EXPECT_TRUE(fs::exists(media() / "nelvor.db"));
  EXPECT_TRUE(fs::exists(media() / "trip" / "nelvor.db"));
  EXPECT_TRUE(fs::exists(media() / ".ttranscoded" / "e.mp4"));
  EXPECT_TRUE(fs::exists(media() / "trip" / ".ttranscoded" / "d.mp4"));
  EXPECT_FALSE(fs::exists(media() / ".ttranscoded" / "e.part"));
  // The stopped transcode, the stream's, and the two of the second run; one segmenter.
  EXPECT_EQ(transcodes(), 4u);
  EXPECT_EQ(fakeProgramCalls(bin(), "segmenter.exe").size(), 1u);
  for (const auto& message : received) {
    const Data::AuthKey& key = message->getAuthKey();
    EXPECT_EQ(key.authSource(), 70);
    EXPECT_EQ(key.authRole(), Data::AuthKey::AUTH_ROLE_OWNER);
    EXPECT_EQ(key.authLocation(), Data::AuthKey::AUTH_LOCATION_LOCAL);
  }

  // Like the stream above, the finished media job is cleared once its thread has let go of it.
  waitUntil([&] {
    manager_.clearJobs(true);
    return manager_.getJobList() == "<jobs></jobs>";
  });
  EXPECT_EQ(manager_.getJobList(), "<jobs></jobs>");
}

}  // namespace
}  // namespace Nelvor::Util
