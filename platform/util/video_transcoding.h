// util/video_transcoding.h: asking the transcoder about a video, the output size worked out from
// its answer, the command templates, and the transcoded copy of a video that the media job keeps
// in ".ttranscoded" beside it.
//
// The programs "ffmpegv.exe" and "segmenter.exe" are started by their bare names (found in the
// host program's folder first); the templates "optff.tmpl", "liveff.tmpl" and "liveseg.tmpl" are
// read from the working folder. Every path that goes into a command piece is quoted, so that the
// program receives it as one argument whatever the name holds.
//
// The free functions are stateless and may run on any thread. A JobChild and a VideoTranscoder
// are used by one job's run and by the thread that stops the job.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/util/system_folders.h"

namespace Nelvor::Util {

// The leading run of ASCII digits of `text` as a number. Raises std::invalid_argument "Not a
// valid number" when there is none or it does not fit.
int parseLeadingNumber(const std::string& text);

// The transcoder's report on the video (its standard error for "-i" and the path), logged on
// the root logger; empty on any failure.
std::string probeVideo(const std::string& path);

// The size options for the first frame size after "Video:" in the report (a height of 360, the
// width kept in proportion and made even, and the aspect ratio):  " -s 640x360 -aspect 1.77778".
// False, `sizeOptions` untouched, when the report names none.
bool getVideoSize(const std::string& report, std::string& sizeOptions);

// One placeholder of a template and its value. A path is quoted for the command line: as one
// argument, or escaped for the inside of the quotes that the template writes around it. Other
// values (the size and mapping options) go in as they are and split at their blanks.
struct TemplateValue {
  std::string placeholder;
  std::string value;
  bool isPath = false;
};

// The pieces of the command template `file` (one per non-empty line, each line cut at 999
// characters, "\r" and "\n" removed), the placeholders replaced by their values. Values are not
// searched for placeholders again. Raises std::runtime_error "TemplateSeg File not found!" for
// "liveseg.tmpl" and "TemplateFF File not found!" for the others when the file cannot be read.
std::vector<std::string> readCommandTemplate(const std::string& file,
                                             const std::vector<TemplateValue>& values);

// "Launched video xcode " and the like: the title, then " piece " for each piece.
std::string launchedLine(const std::string& title, const std::vector<std::string>& pieces);

// The child program a job runs, which another thread may end. Starting and ending take one lock,
// so an end asked for while the child starts waits until there is a child to end.
class JobChild {
 public:
  // Starts the child through `start` and keeps it. Raises what `start` raises.
  void launch(const std::function<LaunchedProcess()>& start);
  // Waits for the kept child to end; its exit code (-1 when a signal ended it or none is kept).
  int wait();
  // Ends the kept child's process group when it still runs. Never raises.
  void kill();
  // Lets go of the child without waiting for it (it is still reaped when it ends); id 0 again.
  void release();
  // The kept child's process id, 0 when none.
  unsigned id() const { return id_.load(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<LaunchedProcess> child_;
  std::atomic<unsigned> id_{0};
};

// The transcoded copy of one video at a time, for the media job: `xcodeVideo` runs on the job's
// thread, `stop` on another.
class VideoTranscoder {
 public:
  // `stopped` answers whether the job has been asked to stop.
  explicit VideoTranscoder(std::function<bool()> stopped);

  // Makes <folder>\.ttranscoded\<base>.mp4 for the video unless it exists: the transcoder writes
  // <base>.part, which becomes the copy only when the transcoder exits with status 0 and the job
  // was not stopped. A failed run's ".part" is removed (and the failure logged), so a later job
  // tries again; a stopped run's stays. Logs and swallows every error.
  void xcodeVideo(const std::string& path);

  // Ends the running transcoder, when one runs. Never raises.
  void stop() { transcoder_.kill(); }

  // The running transcoder's process id, 0 when none.
  unsigned processId() const { return transcoder_.id(); }

 private:
  void transcode(const std::string& path);

  std::function<bool()> stopped_;
  JobChild transcoder_;
};

}  // namespace Nelvor::Util
