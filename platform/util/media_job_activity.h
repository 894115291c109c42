// util/media_job_activity.h: the media job: thumbnails, slide images and transcoded copies of the
// photos, music and videos of a folder.
//
// The job collects the folder's media (with its sub-folders when recurse is on; a single file is
// taken on its own), stores a 128 x 128 and a 600 x 600 thumbnail of each file and a 2048 x 1536
// slide image of each photo in the folder's media cache database ("nelvor.db"), keyed by the file's
// name and tagged with its modification time, and, with transcode on, makes an MP4 copy of each
// video in ".ttranscoded" beside it. What the cache already holds for an unchanged file is not made
// again. A run that ends without a stop posts "JOBCOMPLETE" to "UserManager".
//
// The run goes on a thread of POCO's default pool at the lowest thread priority; the thread gets
// its former priority back when the run ends.
//
// Thread-safety: every public operation may be called from any thread while the run goes on; the
// counts and the complete flag are atomics, and the transcoder's handle is kept under its lock.
#pragma once

#include <Poco/Activity.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/util/nelvor_job_activity.h"
#include "platform/util/video_transcoding.h"

namespace hx::os {
class ThreadPriority;
}  // namespace hx::os

namespace Nelvor::Util {

class MediaJobActivity : public NelvorJobActivity {
 public:
  using PathList = std::vector<std::string>;

  // `folder` is a folder or a single file (either path form); `recurse` enters sub-folders,
  // `transcode` makes the videos' MP4 copies. `priority` sets the run's thread priority.
  MediaJobActivity(const std::string& folder, bool recurse, bool transcode);
  MediaJobActivity(const std::string& folder, bool recurse, bool transcode,
                   hx::os::ThreadPriority& priority);
  // Stops the run (ending a running transcoder) and waits for it.
  ~MediaJobActivity() override;
  MediaJobActivity(const MediaJobActivity&) = delete;
  MediaJobActivity& operator=(const MediaJobActivity&) = delete;

  void start() override;
  // Sets the stop flag, then ends the transcoder when one runs. Never fails.
  void stop() override;
  bool isRunning() const override;
  void wait() override;
  bool isComplete() const override;
  std::string getFolder() const override;
  std::int32_t getCompleted() const override;
  std::int32_t getTotal() const override;

 private:
  void run();
  void collectMedia(const std::string& path);
  void classifyByType(const std::string& path);
  void classifyByExtension(const std::string& path);
  void processPhotos();
  void processAudio();
  void processVideos();
  void countCompleted();
  void cacheThumbnail(const std::string& path, int width, int height);
  void cacheSlideImage(const std::string& path, int width, int height);
  bool stopped() { return m_activity.isStopped(); }

  std::shared_ptr<PathList> m_photos;
  std::shared_ptr<PathList> m_videos;
  std::shared_ptr<PathList> m_audio;
  std::string m_folder;
  std::atomic<std::int32_t> m_completed{0};
  std::atomic<std::int32_t> m_total{0};
  std::atomic<bool> m_complete{false};
  bool m_recurse;
  bool m_transcode;
  hx::os::ThreadPriority& m_priority;
  VideoTranscoder m_transcoder;
  Poco::Activity<MediaJobActivity> m_activity;
};

}  // namespace Nelvor::Util
