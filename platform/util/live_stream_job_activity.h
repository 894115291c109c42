// util/live_stream_job_activity.h: the live stream of one video.
//
// The transcoder "ffmpegv.exe" converts the video and writes the result to its standard output,
// which is piped into "segmenter.exe"; the segmenter cuts it into segments and keeps the playlist
// "stream.m3u8" in the stream folder beside the video: <folder>/.ttranscoded/<base>/, written
// with forward slashes. The command lines come from "liveff.tmpl" and "liveseg.tmpl" in the
// working folder. The run ends when the transcoder's standard error closes, that is when the
// transcoder has ended; the segmenter may still write its last segment then. Unless stopped, it
// posts "JOBCOMPLETE" to the user manager.
//
// `stop` ends the programs that still run and sets the stop flag; a stop that comes before the
// programs are started keeps them from being started at all.
//
// Thread-safety: every operation may be called from any thread while the run goes on.
#pragma once

#include <Poco/Activity.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "os/thread_priority.h"
#include "platform/util/nelvor_job_activity.h"
#include "platform/util/video_transcoding.h"

namespace Nelvor::Util {

class LiveStreamJobActivity : public NelvorJobActivity {
 public:
  // `path` is the video; `priority` sets the run's thread priority (tests pass a fake).
  explicit LiveStreamJobActivity(
      const std::string& path, hx::os::ThreadPriority& priority = hx::os::DefaultThreadPriority());
  ~LiveStreamJobActivity() override;
  LiveStreamJobActivity(const LiveStreamJobActivity&) = delete;
  LiveStreamJobActivity& operator=(const LiveStreamJobActivity&) = delete;

  void start() override;
  void stop() override;
  bool isRunning() const override;
  void wait() override;
  bool isComplete() const override;
  std::string getFolder() const override;
  std::int32_t getCompleted() const override;
  // Always 1.
  std::int32_t getTotal() const override;

  // The stream folder of a video, ending with "/", and its playlist, in forward slashes:
  // D:\Movies\clip.avi gives D:/Movies/.ttranscoded/clip/ and
  // D:/Movies/.ttranscoded/clip/stream.m3u8.
  static std::string streamFolder(const std::string& path);
  static std::string playlist(const std::string& path);

 private:
  void run();
  bool getVideoMapping(const std::string& report, std::string& mapping);
  // Starts the child under the stop lock; false, nothing started, once the job is stopped.
  bool launchUnlessStopped(JobChild& child, const std::function<LaunchedProcess()>& start);

  std::string path_;
  const std::int32_t completed_ = 0;
  std::atomic<bool> complete_{false};
  JobChild transcoder_;
  JobChild segmenter_;
  // Held by `stop` while it ends the programs and sets the stop flag, and by the run while it
  // tests the flag and starts a program.
  std::mutex stopMutex_;
  hx::os::ThreadPriority& priority_;
  Poco::Activity<LiveStreamJobActivity> activity_;
};

}  // namespace Nelvor::Util
