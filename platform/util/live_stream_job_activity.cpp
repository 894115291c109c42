/*
 * Runs a transcoder and a segmenter as two child processes joined by a pipe, on the thread of a
 * Poco activity. The run probes the video, fills in both command templates, starts the transcoder
 * and then the segmenter, and stays until the transcoder's error output ends. A stop can come from
 * another thread meanwhile, so it shares a lock with the launches and sets the activity's stop
 * flag, which the run reads again before it reports its end.
 */
#include "platform/util/live_stream_job_activity.h"

#include <Poco/Logger.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>

#include <iterator>
#include <thread>
#include <vector>

#include "platform/util/job_complete.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {

Poco::Logger& jobLogger() { return Poco::Logger::get("JobActivity"); }

// Reads the pipe to its end and drops what it reads.
void drain(Poco::Pipe pipe) {
  // The pipe is a shared handle taken by value, so the detached reader started in `run` keeps it
  // alive after the run's own copy is gone.
  char buffer[4096];
  try {
    while (pipe.readBytes(buffer, sizeof buffer) > 0) {
    }
  } catch (...) {
    // A read error ends the reading as the end of the stream does.
  }
}

}  // namespace

LiveStreamJobActivity::LiveStreamJobActivity(const std::string& path,
                                             hx::os::ThreadPriority& priority)
    : path_(path), priority_(priority), activity_(this, &LiveStreamJobActivity::run) {}

// The run uses this object's members, so they must outlive its thread; `stop` alone does not wait
// for that.
LiveStreamJobActivity::~LiveStreamJobActivity() {
  if (activity_.isRunning()) {
    stop();
    activity_.wait();
  }
}

void LiveStreamJobActivity::start() { activity_.start(); }

void LiveStreamJobActivity::stop() {
  std::lock_guard lock(stopMutex_);
  // The flag comes first: the end of the transcoder ends the run, which then must see it and
  // post nothing.
  activity_.stop();
  transcoder_.kill();
  segmenter_.kill();
}

bool LiveStreamJobActivity::isRunning() const { return activity_.isRunning(); }

void LiveStreamJobActivity::wait() { activity_.wait(); }

bool LiveStreamJobActivity::isComplete() const { return complete_.load(); }

std::string LiveStreamJobActivity::getFolder() const { return path_; }

// Stays 0 even after the end, which only `isComplete` shows.
std::int32_t LiveStreamJobActivity::getCompleted() const { return completed_; }

std::int32_t LiveStreamJobActivity::getTotal() const { return 1; }

// Only the last dot ends the base name: clip.part1.avi gives clip.part1, and a name without a dot
// is used whole.
std::string LiveStreamJobActivity::streamFolder(const std::string& path) {
  std::string name;
  std::string folder;
  splitFolder(path, name, folder);
  const auto dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  return convertPathToNonNative(folder + ".ttranscoded" + "\\" + base + "\\");
}

std::string LiveStreamJobActivity::playlist(const std::string& path) {
  return streamFolder(path) + "stream.m3u8";
}

// Testing the flag and launching under one lock leaves `stop` two cases: it comes first and
// nothing starts, or it waits and then kills the started child. Without the lock a child could
// start just after the kill.
bool LiveStreamJobActivity::launchUnlessStopped(JobChild& child,
                                                const std::function<LaunchedProcess()>& start) {
  std::lock_guard lock(stopMutex_);
  if (activity_.isStopped()) return false;
  child.launch(start);
  return true;
}

void LiveStreamJobActivity::run() {
  jobLogger().trace("Starting Job : " + path_);
  hx::os::LowestThreadPriority lowest(priority_);
  if (!lowest.lowered()) jobLogger().trace("HXA failed to change thread priority ");
  const std::string folder = streamFolder(path_);
  const std::string list = playlist(path_);
  try {
    // These defaults serve when the probe gives no report; the mapping also keeps its default when
    // the report lacks a video or an audio stream.
    std::string size = "-s 640x480";
    std::string mapping = "-map 0.0:0.0 -map 0.1:0.1";
    const std::string report = probeVideo(path_);
    if (!report.empty()) {
      getVideoSize(report, size);
      getVideoMapping(report, mapping);
    }
    const std::vector<std::string> transcoderPieces = readCommandTemplate(
        "liveff.tmpl",
        {{"^INPUT^", nativePath(path_), true}, {"^SIZE^", size}, {"^MAPPING^", mapping}});
    const std::vector<std::string> segmenterPieces = readCommandTemplate(
        "liveseg.tmpl",
        {{"^M3U8FOLDER^", nativePath(folder), true}, {"^M3U8FILE^", nativePath(list), true}});

    Poco::Pipe stream;
    Poco::Pipe transcoderErrors;
    Poco::Pipe segmenterErrors;
    if (launchUnlessStopped(transcoder_,
                            [&] {
                              return launchImpl("ffmpegv.exe", transcoderPieces, nullptr, &stream,
                                                &transcoderErrors);
                            }) &&
        launchUnlessStopped(segmenter_, [&] {
          return launchImpl("segmenter.exe", segmenterPieces, &stream, nullptr, &segmenterErrors);
        })) {
      // This job holds neither end of the stream now: the segmenter sees the end of its input
      // when the transcoder ends. Its error output is read and dropped until it ends, so that
      // it never blocks on it, also after this run.
      std::thread(drain, segmenterErrors).detach();
      jobLogger().trace(launchedLine("Launched ffmpegv ", transcoderPieces));
      jobLogger().trace(launchedLine("Launched segmenter ", segmenterPieces));
      // Reading also keeps the transcoder from blocking on a full error pipe.
      drain(transcoderErrors);
    }
  } catch (...) {
    // Ends the work; the job still completes.
  }
  // Set before the message is posted, so that its receiver already finds the job complete. A
  // stopped job is marked complete too, but posts nothing.
  complete_ = true;
  if (!activity_.isStopped()) postJobComplete();
  jobLogger().trace("*** JOB complete");
}

// Each pass reads from its stream's entry on through the rest of the report, so it can give its
// number to a later stream, which that stream's own pass then corrects. With "Stream #0.0: Video:
// x Stream #0.1: Audio: y", pass 0 sets both to 0 and pass 1 moves audio to 1.
bool LiveStreamJobActivity::getVideoMapping(const std::string& report, std::string& mapping) {
  try {
    int video = -1;
    int audio = -1;
    for (int i = 0; i <= 9; ++i) {
      const auto at = report.find("Stream #0." + std::to_string(i));
      if (at == std::string::npos) continue;
      size_t start = at;
      for (;;) {
        const auto colon = report.find(':', start);
        const std::string piece =
            report.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (piece.find("Video") != std::string::npos) {
          video = i;
          if (audio >= 0) break;
        }
        if (piece.find("Audio") != std::string::npos) {
          audio = i;
          if (video >= 0) break;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
    if (video < 0 || audio < 0) return false;
    mapping =
        "-map 0." + std::to_string(video) + ":0.0" + " -map 0." + std::to_string(audio) + ":0.1";
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Nelvor::Util
