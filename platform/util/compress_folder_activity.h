// util/compress_folder_activity.h: one folder written into one zip file on a pooled thread.
//
// The zip operations make one object per zip job, start its activity on POCO's default thread
// pool and poll it. The zip is written into the folder being zipped, under the name the caller
// chose; the walk leaves out entries whose names begin with "Nelvor_Zip_" (and the zip file
// itself). Files are stored without compression; the job gives up once the files taken in pass
// the size limit (1 GiB, the limit itself allowed).
//
// What goes in: at the top level, folders that are not hidden and regular files that are not
// hidden, not earlier zips and not the platform's own data files (`isAllowedFile`); below it,
// every folder and regular file except the platform's own data files. Other entries (pipes,
// devices, sockets) are never read. Entry names are relative to the folder, with "/" between
// the parts; each sub-folder has an entry of its own; every entry carries its source's
// modification time in local time, as zip files keep it.
//
// How a run ends:
//   finished              complete, getFileSize() = the zip's size, errorString() empty
//   stopped / abandoned   complete, -1, error text as it was (empty); the zip deleted
//   over the size limit   complete, -1, "Zip File Download Size of 1024.00 MB Exceeded"; deleted
//   error while writing   complete, -1, "Error when creating Zip File: <text>"; deleted
//   set-up failure        not complete, 0, empty: the zip or the folder could not be opened
//
// Thread-safety: the run is the only writer of the results; `isComplete` may be polled from any
// thread, and once it gives true the size and the error text may be read. `getMessage`,
// `isAbandoned`, `downloadStarted` and `abandonZip` may be called from any thread.
#pragma once

#include <Poco/Activity.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/util/clock.h"

namespace Poco::Zip {
class Compress;
}  // namespace Poco::Zip

namespace Nelvor::Util {

class CompressFolderActivity {
 public:
  // The largest sum of file sizes a zip may take in.
  static constexpr std::int64_t kSizeLimit = 1073741824;
  // Seconds without a `getMessage` after which the job counts as abandoned.
  static constexpr long long kAbandonSeconds = 60;

  // `folder` and `zipName` as given (Windows form or native); the zip is folder + "\" + zipName.
  // The clock is what `isAbandoned` reads.
  CompressFolderActivity(const std::string& folder, const std::string& zipName,
                         std::shared_ptr<const Clock> clock = defaultClock());
  // Stops the activity and waits, without limit, for a run in progress; deletes the zip of a
  // finished job that was abandoned and never downloaded.
  ~CompressFolderActivity();
  CompressFolderActivity(const CompressFolderActivity&) = delete;
  CompressFolderActivity& operator=(const CompressFolderActivity&) = delete;

  // Started on POCO's default thread pool by the caller; stopped and asked through it too.
  Poco::Activity<CompressFolderActivity>& activity() { return activity_; }

  // True once the run has ended normally (finished, stopped or failed while walking).
  bool isComplete() const { return complete_.load(std::memory_order_acquire); }
  // 0 until the run ends; then the zip's size in bytes, or -1 when no zip was made.
  int getFileSize() const { return fileSize_.load(std::memory_order_acquire); }
  // Why the zip failed; empty when it did not. Read after `isComplete` gives true.
  std::string errorString() const { return errorText_; }
  std::string getFolder() const { return folder_; }
  // folder + "\" + zip name.
  std::string getFullPathToZip() const { return fullPath_; }

  // The files taken in since the last call, each XML-escaped name followed by "nline_"; empties
  // the text and renews the last poll time.
  std::string getMessage();
  // True when more than 60 whole seconds have passed since the last `getMessage` (or since the
  // object was made).
  bool isAbandoned() const;

  void downloadStarted(bool started) { downloadStarted_.store(started); }
  bool downloadStarted() const { return downloadStarted_.load(); }

  // Stops the job, waits up to 10 s for the run to end and deletes the zip file. A run still
  // writing after the wait deletes the file itself when it sees the stop. The zip of a job that
  // had finished stays, so that it can still be downloaded; it is deleted with the job unless a
  // download of it has started (whose end deletes it).
  void abandonZip();

  // For tests: another limit on the sum of file sizes. Set before the run starts.
  void setSizeLimit(std::int64_t bytes) { sizeLimit_ = bytes; }

 private:
  void run();
  void doActivity();
  std::int64_t compressFolderToZip(std::string folder, std::string zipName, std::string& errorText);
  std::int64_t recursiveZipFolder(const std::string& folderPath, Poco::Zip::Compress& zip,
                                  std::int64_t& total, const std::string& entryPath,
                                  std::string& errorText);
  // Adds one file to the running total; false (with the limit's error text) when the total
  // passes the limit.
  bool countFile(std::int64_t size, std::int64_t& total, std::string& errorText) const;
  // Stores one file under `entryName` and reports its name in the progress text; a failure is
  // logged and the walk goes on.
  void addFile(Poco::Zip::Compress& zip, const std::string& path, const std::string& name,
               const std::string& entryName);
  void deleteZip() const;

  Poco::Activity<CompressFolderActivity> activity_;
  const std::string folder_;
  const std::string zipName_;
  std::atomic<bool> complete_{false};
  std::atomic<int> fileSize_{0};
  std::string progress_;
  mutable std::recursive_mutex mutex_;
  const std::shared_ptr<const Clock> clock_;
  Poco::Timestamp lastPoll_;
  std::atomic<bool> downloadStarted_{false};
  std::atomic<bool> abandoned_{false};  // abandoned after it had finished: its zip was kept
  std::string errorText_;
  const std::string fullPath_;
  std::int64_t sizeLimit_ = kSizeLimit;
};

}  // namespace Nelvor::Util
