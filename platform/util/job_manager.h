// util/job_manager.h: the user manager's long-running media jobs, run one at a time.
//
// At most one unfinished job runs; a job started while another runs waits in the list, and the
// oldest listed job is started when the list is cleared of finished jobs or a job is stopped. A
// live stream never waits: it stops the running job and, when that was a media job, queues a new
// media job for the same folder behind the stream. Finished jobs stay listed, with their counts,
// until the list is cleared.
//
// Jobs are keyed by an id: the time of their creation in 100-nanosecond units since the UUID
// epoch (15 October 1582), as decimal digits, so the list's text order is the order of creation.
// A job made in the same microsecond as the one before it (or while the clock stands behind it)
// gets the next number after that one's id.
//
// Thread-safety: every operation may be called from any thread; one process-wide recursive
// mutex, shared by every JobManager, serialises them, also while an operation waits for a stopped
// job to end. Jobs never call back into the manager.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "os/thread_priority.h"
#include "platform/util/clock.h"
#include "platform/util/nelvor_job_activity.h"

namespace Nelvor::Util {

// Makes the jobs of a JobManager; tests put in fakes.
class JobFactory {
 public:
  virtual ~JobFactory() = default;
  // A media job for a folder (or a single file).
  virtual std::shared_ptr<NelvorJobActivity> makeMediaJob(const std::string& folder, bool recurse,
                                                          bool transcode) = 0;
  // A live stream of one video file.
  virtual std::shared_ptr<NelvorJobActivity> makeLiveStreamJob(const std::string& path) = 0;
  // True when the job is a media job (also an index job), false for a live stream.
  virtual bool isMediaJob(const NelvorJobActivity& job) const = 0;
};

// The library's jobs: MediaJobActivity and LiveStreamJobActivity, run at the lowest priority
// through `priority`.
class StandardJobFactory : public JobFactory {
 public:
  explicit StandardJobFactory(hx::os::ThreadPriority& priority = hx::os::DefaultThreadPriority());
  std::shared_ptr<NelvorJobActivity> makeMediaJob(const std::string& folder, bool recurse,
                                                  bool transcode) override;
  std::shared_ptr<NelvorJobActivity> makeLiveStreamJob(const std::string& path) override;
  bool isMediaJob(const NelvorJobActivity& job) const override;

 private:
  hx::os::ThreadPriority& priority_;
};

class JobManager {
 public:
  using JobList = std::map<std::string, std::shared_ptr<NelvorJobActivity>>;

  // Over the library's jobs (StandardJobFactory).
  JobManager();
  explicit JobManager(std::shared_ptr<JobFactory> factory,
                      std::shared_ptr<const Clock> clock = defaultClock());
  // Destroys the list and with it every job no one else holds (a running one is stopped and
  // waited for by its own destructor).
  ~JobManager();
  // The copy shares the jobs of its source.
  JobManager(const JobManager& other);
  JobManager& operator=(const JobManager& other);

  // A media job over the folder and its sub-folders, with transcoded copies of its videos;
  // started at once unless a job runs, else queued.
  void startMediaProcessJob(const std::string& folder);
  // The same over the folder's own files only, without transcoding.
  void startIndexJob(const std::string& folder);
  // Stops the running job (queuing a media job again for its folder), starts a live stream of
  // the video at once and gives its id.
  void startLiveStreamJob(const std::string& path, std::string& jobId);
  // Stops and removes the job (a queued one is only removed), then starts the next job unless
  // one runs. An id not listed changes nothing but still starts the next job.
  void stopJob(const std::string& jobId);
  // Stops every running job, waits for each, and removes the finished ones.
  void stopAllJobs();
  // Removes the finished jobs and, with startNext, starts the next one.
  void clearJobs(bool startNext);
  // The job list document: <jobs><job><id/><folder/><total/><completed/><type/></job>...</jobs>.
  std::string getJobList();

 private:
  void startNextJob();
  // A media job (sub-folders and transcoding with wholeTree, else neither), logged as queued or
  // started.
  void startJob(const std::string& folder, bool wholeTree, const std::string& queued,
                const std::string& started);
  std::string makeJobId();

  std::shared_ptr<JobFactory> factory_;
  std::shared_ptr<const Clock> clock_;
  JobList jobs_;
};

}  // namespace Nelvor::Util
