#include "platform/util/media_job_activity.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/testing/fake_drive_type.h"
#include "os/testing/fake_system_info.h"
#include "os/testing/fake_thread_priority.h"
#include "platform/data/auth_key.h"
#include "platform/data/nelvor_cache_db.h"
#include "platform/data/raw_data.h"
#include "platform/data/testing/pictures.h"
#include "platform/misc/singletons.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/system/testing_service.h"
#ifndef _WIN32
#include "platform/testing/fake_transcoder.h"
#endif
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/system_folders.h"

namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;
using Data::Testing::makeJpeg;
using Data::Testing::readJpeg;
using Data::Testing::writeBytes;

// Calls a function for each line a logger writes, on the writing thread.
class HookChannel : public Poco::Channel {
 public:
  explicit HookChannel(std::function<void(const std::string&)> hook) : hook_(std::move(hook)) {}
  void log(const Poco::Message& msg) override { hook_(msg.getText()); }

 private:
  std::function<void(const std::string&)> hook_;
};

// Runs in a scratch working folder that holds the generic pictures ("resources.zip") for music
// and video thumbnails and the media folder, with a recording "UserManager", fake drive types (local unless marked)
// and fake thread priorities.
class MediaJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(media_);
    hx::testing::writeZip("resources.zip", {{"standard/genericmusic.jpg", makeJpeg(200, 100)},
                                            {"standard/genericvideo.jpg", makeJpeg(100, 200)},
                                            {"standard/genericphoto.jpg", makeJpeg(300, 300)}});
    setDriveType(&drives_);
    ASSERT_TRUE(userManager_.startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    userManager_.shutdown();
    setDriveType(nullptr);
  }

  // A path below the media folder, joined as the job joins the entries of that folder: with
  // backslashes where it has a drive letter (Windows).
  std::string Media(const std::string& relative) const {
#ifdef _WIN32
    std::string joined = media_ + "\\" + relative;
    std::replace(joined.begin(), joined.end(), '/', '\\');
    return joined;
#else
    return media_ + "/" + relative;
#endif
  }
  // The drive whose type the job asks: the drive letter of the folder (Windows), else the folder.
  std::string MediaDrive() const {
#ifdef _WIN32
    return media_.substr(0, 2);
#else
    return media_;
#endif
  }
  void Photo(const std::string& relative, int width = 800, int height = 600) {
    fs::create_directories(fs::path(Media(relative)).parent_path());
    const bool png = relative.ends_with(".png");
    writeBytes(Media(relative), png ? Data::Testing::makePng(width, height)
                                    : makeJpeg(width, height));
  }
  void File(const std::string& relative, const std::string& bytes = "not media data") {
    fs::create_directories(fs::path(Media(relative)).parent_path());
    writeBytes(Media(relative), bytes);
  }

  std::unique_ptr<MediaJobActivity> Run(const std::string& folder, bool recurse = true) {
    auto job = std::make_unique<MediaJobActivity>(folder, recurse, false, priority_);
    job->start();
    job->wait();
    return job;
  }

  // The operations that reached "UserManager" by now: a marker posted after the job's own
  // messages comes back last, so whatever the job posted has arrived before it.
  std::vector<std::string> Posted() {
    auto marker = MessageUtil::createNewMessage("UserManager", "MARKER");
    Nelvor::Dispatcher()->postMessage(marker);
    std::vector<std::string> operations;
    for (;;) {
      auto received = userManager_.waitFor(seen_ + 1);
      if (received.size() <= seen_) break;  // guard bound reached
      const std::string op = received[seen_++]->getOperation();
      if (op == "MARKER") break;
      operations.push_back(op);
    }
    return operations;
  }

  // The width and height of the cached image under the key in the folder's database; 0 x 0 when
  // there is none.
  static std::pair<int, int> Cached(const std::string& folder, const std::string& key,
                                    bool slide = false) {
    Data::NelvorCacheDB db(folder + "/");
    std::shared_ptr<Data::RawData> image = slide ? db.getSlideImage(key) : db.getThumbImage(key);
    if (!image) return {0, 0};
    Data::Testing::JpegFacts facts = readJpeg(
        std::string(reinterpret_cast<const char*>(image->getRawData()), image->getTotalBytes()));
    return {facts.width, facts.height};
  }

  Nelvor::testing::ScratchDir app_{"mediajob"};
  const std::string media_ = (app_.path() / "media").string();
  hx::os::testing::FakeDriveType drives_;
  hx::os::testing::FakeThreadPriority priority_;
  System::testing::RecordingService userManager_{"UserManager"};
  std::size_t seen_ = 0;
};

TEST_F(MediaJobTest, OnePhotoGetsTwoThumbnailsAndASlideImageAndTheJobReportsItsEnd) {
  Photo("a.jpg", 800, 600);
  auto job = Run(media_);

  EXPECT_EQ(Cached(media_, "a.jpg"), std::make_pair(128, 96));
  EXPECT_EQ(Cached(media_, "a.jpg_600x600"), std::make_pair(600, 450));
  EXPECT_EQ(Cached(media_, "a.jpg_2048x1536", true), std::make_pair(800, 600));
  EXPECT_EQ(job->getTotal(), 1);
  EXPECT_EQ(job->getCompleted(), 1);
  EXPECT_TRUE(job->isComplete());
  EXPECT_FALSE(job->isRunning());
  EXPECT_EQ(job->getFolder(), media_);

  auto received = userManager_.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->getOperation(), "JOBCOMPLETE");
  const Data::AuthKey& key = received[0]->getAuthKey();
  EXPECT_EQ(key.authSource(), 70);
  EXPECT_EQ(key.authRole(), 100);
  EXPECT_EQ(key.authLocation(), 100);
  EXPECT_EQ(key.authContext(), "");
  ++seen_;
  EXPECT_EQ(Posted(), std::vector<std::string>{});

  // The pooled thread ran at the lowest priority and got its former one back.
  auto calls = priority_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].first, std::this_thread::get_id());
  EXPECT_EQ(calls[0].second, hx::os::testing::FakeThreadPriority::kLowest);
  EXPECT_EQ(calls[1], std::make_pair(calls[0].first, 0));
}

TEST_F(MediaJobTest, CurrentImagesAreKeptAndANewModificationTimeRemakesThem) {
  Photo("a.jpg", 800, 600);
  Run(media_);
  // Other content under the same modification time: the cache counts it as current.
  const Poco::Timestamp modified = Poco::File(Media("a.jpg")).getLastModified();
  Photo("a.jpg", 400, 300);
  Poco::File(Media("a.jpg")).setLastModified(modified);
  Run(media_);
  EXPECT_EQ(Cached(media_, "a.jpg"), std::make_pair(128, 96));
  EXPECT_EQ(Cached(media_, "a.jpg_600x600"), std::make_pair(600, 450));
  EXPECT_EQ(Cached(media_, "a.jpg_2048x1536", true), std::make_pair(800, 600));

  Poco::File(Media("a.jpg")).setLastModified(modified + 5 * Poco::Timestamp::resolution());
  Run(media_);
  EXPECT_EQ(Cached(media_, "a.jpg_600x600"), std::make_pair(400, 300));
  EXPECT_EQ(Cached(media_, "a.jpg_2048x1536", true), std::make_pair(400, 300));
  EXPECT_EQ(Posted(), (std::vector<std::string>{"JOBCOMPLETE", "JOBCOMPLETE", "JOBCOMPLETE"}));
}

// What the walk collects: music, videos and photos by extension (in any letter case), in every
// folder but the transcode folders, with hidden entries passed over on a local drive only.
TEST_F(MediaJobTest, TheWalkCollectsMediaByExtension) {
  File("song.mp3");
  File("tune.M4A");
  File("piece.flac");
  File("clip.MP4");
  File("old.ogg");  // a video by its extension
  File("notes.txt");
  Photo("a.jpg");
  Photo("sub/b.jpeg");
  Photo("sub/deeper/c.png");
  Photo(".ttranscoded/d.jpg");
  Photo("my.ttranscoded.d/e.jpg");
  Photo(".hidden.jpg");
  Photo(".private/f.jpg");

  struct Case {
    const char* name;
    bool recurse;
    bool network;
    int total;
  };
  for (Case c : {Case{"local, recursive", true, false, 8}, Case{"local, own files", false, false, 6},
                 Case{"network, recursive", true, true, 10},
                 Case{"network, own files", false, true, 7}}) {
    SCOPED_TRACE(c.name);
    if (c.network) drives_.MarkNetwork(MediaDrive());
    auto job = Run(media_, c.recurse);
    EXPECT_EQ(job->getTotal(), c.total);
    EXPECT_EQ(job->getCompleted(), c.total);
  }
  // The drive asked about is the folder's drive letter, or the folder itself without one.
  EXPECT_EQ(drives_.Asked().front(), MediaDrive());

  EXPECT_EQ(Cached(media_, "song.mp3"), std::make_pair(128, 64));
  // Generic pictures are fitted into the box, never enlarged.
  EXPECT_EQ(Cached(media_, "clip.MP4_600x600"), std::make_pair(100, 200));
  // Collected as a video, pictured as music: the generic pictures go by their own rule.
  EXPECT_EQ(Cached(media_, "old.ogg"), std::make_pair(128, 64));
  EXPECT_EQ(Cached(media_, "notes.txt"), std::make_pair(0, 0));
  EXPECT_EQ(Cached(Media("sub/deeper"), "c.png_2048x1536", true), std::make_pair(800, 600));
  EXPECT_EQ(Cached(Media(".private"), "f.jpg"), std::make_pair(128, 96));
  EXPECT_FALSE(fs::exists(Media(".ttranscoded/nelvor.db")));
  EXPECT_FALSE(fs::exists(Media("my.ttranscoded.d/nelvor.db")));
}

TEST_F(MediaJobTest, TheWalkIsDepthFirstWithSubFoldersInReverseListingOrder) {
  // Music only, so that the order of the list shows in "Process Audio : " lines. One folder per
  // level holds the next, so the listing order of sibling folders does not matter.
  File("top.mp3");
  File("one/x.mp3");
  File("one/two/y.mp3");
  File("three/z.mp3");
  hx::testing::LogCapture log("JobActivity");
  auto job = Run(media_);
  std::vector<std::string> order;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("Process Audio : ", 0) != 0) continue;
    std::string path = line.substr(16);
    std::replace(path.begin(), path.end(), '\\', '/');  // a Windows-form folder's entries
    order.push_back(path);
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_TRUE(order[0].ends_with("top.mp3"));
  // Whichever of "one" and "three" comes second in the listing is visited first, and "one" is
  // finished, "two" included, before "three" is entered.
  auto at = [&](const std::string& end) {
    return std::find_if(order.begin(), order.end(),
                        [&](const std::string& p) { return p.ends_with(end); }) -
           order.begin();
  };
  EXPECT_EQ(at("two/y.mp3"), at("one/x.mp3") + 1);
  EXPECT_TRUE(at("z.mp3") == 1 || at("z.mp3") == 3);
}

TEST_F(MediaJobTest, ProgressIsLoggedEveryHundredFoldersAndEveryTwentyFiles) {
  for (int i = 0; i < 21; ++i) File("s" + std::to_string(i) + ".mp3");
  Photo("sub0/a.jpg");
  for (int i = 1; i < 99; ++i) fs::create_directories(Media("sub" + std::to_string(i)));
  hx::testing::LogCapture log("JobActivity");
  auto job = Run(media_);
  EXPECT_EQ(job->getTotal(), 22);
  int walked = 0;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("... MediaJob Activity Processed: ", 0) != 0) continue;
    ++walked;
    // The root and 98 of the 99 sub-folders come first: one of them is the hundredth.
    EXPECT_TRUE(line.starts_with("... MediaJob Activity Processed: 100 Added: ")) << line;
    EXPECT_TRUE(line.ends_with("  done")) << line;
  }
  EXPECT_EQ(walked, 1);
  EXPECT_EQ(log.Count("Completed : 20/22"), 1);
  EXPECT_EQ(log.Count("Total Photos to process : 1"), 1);
  EXPECT_EQ(log.Count("Total Audio to process : 21"), 1);
  EXPECT_EQ(log.Count("Total Videos to process : 0"), 1);
}

TEST_F(MediaJobTest, ASingleFileIsTakenByItsContentType) {
  Photo("a.jpg");
  File("b.NEF");
  File("c.avi");
  File("d.mp3");
  File("e.ogg");
  File("f.txt");
  Photo(".g.png");
  const std::map<std::string, int> totals = {{"a.jpg", 1}, {"b.NEF", 1}, {"c.avi", 1},
                                             {"d.mp3", 0}, {"e.ogg", 0}, {"f.txt", 0},
                                             {".g.png", 1}};
  for (const auto& [name, total] : totals) {
    auto job = Run(Media(name));
    EXPECT_EQ(job->getTotal(), total) << name;
    EXPECT_EQ(job->getCompleted(), total) << name;
  }
  EXPECT_EQ(Cached(media_, "a.jpg_2048x1536", true), std::make_pair(800, 600));
  EXPECT_EQ(Cached(media_, ".g.png"), std::make_pair(128, 96));
  EXPECT_EQ(Posted(), std::vector<std::string>(totals.size(), "JOBCOMPLETE"));
}

TEST_F(MediaJobTest, AMissingFolderCompletesWithNothingFound) {
  auto job = Run(Media("gone"));
  EXPECT_TRUE(job->isComplete());
  EXPECT_EQ(job->getTotal(), 0);
  EXPECT_EQ(Posted(), std::vector<std::string>{"JOBCOMPLETE"});
}

TEST_F(MediaJobTest, AFileThatCannotBeDecodedCostsOnlyItsOwnSteps) {
  File("broken.jpg", "no JPEG here");
  Photo("good.jpg");
  hx::testing::LogCapture log("JobActivity");
  auto job = Run(media_);
  EXPECT_EQ(job->getTotal(), 2);
  EXPECT_EQ(job->getCompleted(), 2);
  EXPECT_EQ(Cached(media_, "good.jpg"), std::make_pair(128, 96));
  EXPECT_EQ(Cached(media_, "broken.jpg"), std::make_pair(0, 0));
  const std::string path = Media("broken.jpg");
  int thumbs = 0;
  int slides = 0;
  for (const std::string& line : log.Lines()) {
    if (line.rfind(":E: ", 0) != 0) continue;
    if (line.find(" while caching image-" + path + " what: ") != std::string::npos) ++thumbs;
    if (line.ends_with(" while caching image-" + path)) ++slides;
  }
  EXPECT_EQ(thumbs, 2);
  EXPECT_EQ(slides, 1);
  EXPECT_EQ(Posted(), std::vector<std::string>{"JOBCOMPLETE"});
}

// A stop that arrives as the photo step begins: the photo in hand is finished, the music and
// video steps each handle their first file, and nothing is posted.
TEST_F(MediaJobTest, AStopEndsEachStepAfterTheFileInHand) {
  for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg"}) Photo(name);
  for (const char* name : {"s1.mp3", "s2.mp3", "v1.avi", "v2.avi"}) File(name);
  MediaJobActivity job(media_, true, false, priority_);
  Poco::Logger& logger = Poco::Logger::get("JobActivity");
  Poco::AutoPtr<Poco::Channel> old(logger.getChannel(), true);
  const int oldLevel = logger.getLevel();
  logger.setChannel(new HookChannel([&](const std::string& line) {
    if (line.rfind("Total Photos to process : ", 0) == 0) job.stop();
  }));
  logger.setLevel(Poco::Message::PRIO_TRACE);
  job.start();
  job.wait();
  logger.setChannel(old);
  logger.setLevel(oldLevel);

  EXPECT_TRUE(job.isComplete());
  EXPECT_EQ(job.getTotal(), 7);
  EXPECT_EQ(job.getCompleted(), 3);
  EXPECT_EQ(Posted(), std::vector<std::string>{});
}

TEST_F(MediaJobTest, AThreadPriorityThatDoesNotChangeIsLogged) {
  priority_.IgnoreChanges(true);
  hx::testing::LogCapture log("JobActivity");
  Run(media_);
  EXPECT_TRUE(log.Contains("HXA failed to change thread priority "));
  const std::vector<std::string> lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "*** Job Start: " + media_);
  EXPECT_EQ(lines.back(), "*** Job Complete");
}

TEST_F(MediaJobTest, DestroyingARunningJobStopsAndWaitsForIt) {
  for (int i = 0; i < 20; ++i) Photo("p" + std::to_string(i) + ".jpg", 1600, 1200);
  {
    MediaJobActivity job(media_, true, false, priority_);
    job.start();
    job.start();  // a second start while the run goes on does nothing
  }
  EXPECT_EQ(priority_.Calls().size(), 2u);  // one run, lowered and restored
  EXPECT_TRUE(Posted().size() <= 1);
}

#ifndef _WIN32  // the stand-in transcoders are shell scripts
// With the stand-in transcoder in the host program's folder and "optff.tmpl" in the working folder.
class MediaJobVideoTest : public MediaJobTest {
 protected:
  void SetUp() override {
    MediaJobTest::SetUp();
    info_.program_file = (bin() / "host").string();
    setSystemInfo(&info_);
    Nelvor::testing::installFakeTranscoders(bin());
    app_.write("optff.tmpl", "-y\n-i\n^INPUT^\n^SIZE^\n^MAPPING^\n^OUTPUT^\n");
  }
  void TearDown() override {
    fs::remove(bin() / "ffmpegv.hang");
    setSystemInfo(nullptr);
    MediaJobTest::TearDown();
  }
  fs::path bin() const { return app_.path() / "bin"; }
  std::size_t TranscoderRuns() const {
    return Nelvor::testing::fakeProgramCalls(bin(), "ffmpegv.exe").size();
  }

  hx::os::testing::FakeSystemInfo info_;
};

TEST_F(MediaJobVideoTest, VideosGetThumbnailsAndOneCopyPerBaseName) {
  File("clip.avi", "video");
  File("clip.mkv", "video");
  File("sub/movie.MP4", "video");
  auto job = std::make_unique<MediaJobActivity>(media_, true, true, priority_);
  job->start();
  job->wait();
  EXPECT_EQ(job->getTotal(), 3);
  EXPECT_EQ(job->getCompleted(), 3);
  EXPECT_TRUE(fs::exists(Media(".ttranscoded/clip.mp4")));
  EXPECT_TRUE(fs::exists(Media("sub/.ttranscoded/movie.mp4")));
  EXPECT_EQ(Cached(media_, "clip.mkv_600x600"), std::make_pair(100, 200));
  EXPECT_EQ(TranscoderRuns(), 4u);  // a probe and a transcode for clip and for movie

  // Again: the copies are found, the copy folders are not entered, nothing is started.
  job->start();
  job->wait();
  EXPECT_EQ(job->getTotal(), 3);
  EXPECT_EQ(job->getCompleted(), 6);  // counting goes on from where the last run ended
  EXPECT_EQ(TranscoderRuns(), 4u);

  // An index job makes no copies.
  File("other.avi", "video");
  Run(media_, false);
  EXPECT_FALSE(fs::exists(Media(".ttranscoded/other.mp4")));
  EXPECT_EQ(TranscoderRuns(), 4u);
  EXPECT_EQ(Posted(), (std::vector<std::string>{"JOBCOMPLETE", "JOBCOMPLETE", "JOBCOMPLETE"}));
}

TEST_F(MediaJobVideoTest, AStopEndsARunningTranscoderAndLeavesItsPartFile) {
  File("clip.avi", "video");
  std::ofstream(bin() / "ffmpegv.hang") << "";
  MediaJobActivity job(media_, true, true, priority_);
  job.start();
  while (!fs::exists(Media(".ttranscoded/clip.part"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  job.stop();
  job.wait();
  EXPECT_TRUE(job.isComplete());
  EXPECT_TRUE(fs::exists(Media(".ttranscoded/clip.part")));
  EXPECT_FALSE(fs::exists(Media(".ttranscoded/clip.mp4")));
  EXPECT_EQ(job.getCompleted(), 1);
  EXPECT_EQ(Posted(), std::vector<std::string>{});
}

#endif

}  // namespace
}  // namespace Nelvor::Util
