// util/job_manager.cpp
#include "platform/util/job_manager.h"

#include <Poco/Logger.h>

#include <cstdint>
#include <mutex>

#include "platform/misc/xml_text.h"

namespace Nelvor::Util {

namespace {

// 100-nanosecond units from the UUID epoch (15 October 1582) to the Unix epoch, in microseconds.
constexpr std::uint64_t kUuidEpochOffsetMicros = 12219292800000000ULL;

// The one lock of every job manager of the process, and the last id made under it.
std::recursive_mutex& jobLock() {
  // Created on first use, so it is ready even for a manager built during static initialisation. It
  // must be recursive because public operations call one another while holding it: stopAllJobs()
  // calls clearJobs(), which may call startNextJob().
  static std::recursive_mutex mutex;
  return mutex;
}
// Read and written only by makeJobId(), whose callers hold jobLock(). Being shared by the
// managers, it keeps ids distinct between them as well.
std::uint64_t lastJobId = 0;

Poco::Logger& logger() { return Poco::Logger::get("JobManager"); }

// Stops the job and waits for its run to end; a failing stop is passed over. False when the
// wait failed: the job may still run and stays listed.
bool stopAndWait(NelvorJobActivity& job) {
  try {
    job.stop();
  } catch (...) {
  }
  // The wait is tried even after a failed stop, as the job may still end by itself.
  try {
    logger().trace("JobManager: Wait Begin");
    job.wait();
    logger().trace("JobManager: Wait Complete");
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

JobManager::JobManager(std::shared_ptr<JobFactory> factory, std::shared_ptr<const Clock> clock)
    : factory_(std::move(factory)), clock_(clock ? std::move(clock) : defaultClock()) {}

JobManager::~JobManager() {
  std::lock_guard lock(jobLock());
  // Emptied here rather than by the member's own destruction, which would happen after the lock is
  // released.
  jobs_.clear();
}

// The members are assigned in the body, not in an initialiser list, because the list would read
// the source before the lock is taken.
JobManager::JobManager(const JobManager& other) {
  std::lock_guard lock(jobLock());
  factory_ = other.factory_;
  clock_ = other.clock_;
  jobs_ = other.jobs_;
}

JobManager& JobManager::operator=(const JobManager& other) {
  std::lock_guard lock(jobLock());
  if (this != &other) {
    factory_ = other.factory_;
    clock_ = other.clock_;
    jobs_ = other.jobs_;
  }
  return *this;
}

std::string JobManager::makeJobId() {
  const auto micros = static_cast<std::uint64_t>(clock_->now().epochMicroseconds());
  // One microsecond is ten units of 100 ns. The sum has 18 digits for present-day clocks, so
  // comparing ids as text gives the same order as comparing them as numbers.
  std::uint64_t id = (micros + kUuidEpochOffsetMicros) * 10;
  // Two jobs of one microsecond (or a clock set back) must not share an id or swap places.
  if (id <= lastJobId) id = lastJobId + 1;
  lastJobId = id;
  return std::to_string(id);
}

void JobManager::startMediaProcessJob(const std::string& folder) {
  startJob(folder, true, "JobManager: Queueing Media Job: Existing Job already running now",
           "JobManager: Starting Media Job");
}

void JobManager::startIndexJob(const std::string& folder) {
  startJob(folder, false,
           "JobManager: Queueing Index Job: " + folder + " Existing Job already running now. ",
           "JobManager: Starting Index Job " + folder);
}

void JobManager::startJob(const std::string& folder, bool wholeTree, const std::string& queued,
                          const std::string& started) {
  std::lock_guard lock(jobLock());
  const std::string id = makeJobId();
  bool running = false;
  for (const auto& [jobId, job] : jobs_) {
    if (job->isRunning()) running = true;
  }
  auto job = factory_->makeMediaJob(folder, wholeTree, wholeTree);
  if (running) {
    logger().trace(queued);
  } else {
    logger().trace(started);
    // Started before it is listed: if start() throws, the list stays as it was.
    job->start();
  }
  jobs_.emplace(id, std::move(job));
}

void JobManager::startLiveStreamJob(const std::string& path, std::string& jobId) {
  std::lock_guard lock(jobLock());
  // The stream's id is made before the requeued job's, which places the stream ahead of it in the
  // list.
  const std::string id = makeJobId();
  bool requeue = false;
  std::string requeueFolder;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    auto& job = it->second;
    if (!job->isRunning()) continue;
    if (factory_->isMediaJob(*job)) {
      // Copied now, because erasing the entry below may destroy the job.
      requeueFolder = job->getFolder();
      requeue = true;
    }
    logger().trace("JobManager: Stopping running Job, as live stream needs resources");
    // The erase invalidates the iterator, so the loop must end right after it. A job that could
    // not be waited for keeps its entry.
    if (stopAndWait(*job)) jobs_.erase(it);
    break;
  }
  auto stream = factory_->makeLiveStreamJob(path);
  stream->start();
  jobs_.emplace(id, std::move(stream));
  if (requeue) {
    logger().trace("JobManager: Requeueing stopped media process job");
    // The stream is already listed and running, so startJob() normally finds it and only queues
    // this job.
    startMediaProcessJob(requeueFolder);
  }
  jobId = id;
}

void JobManager::stopJob(const std::string& jobId) {
  std::lock_guard lock(jobLock());
  auto it = jobs_.find(jobId);
  if (it != jobs_.end()) {
    // A job that is not running is erased without being stopped. If the wait fails, the entry
    // stays and startNextJob() below sees the job still running.
    if (!it->second->isRunning() || stopAndWait(*it->second)) jobs_.erase(it);
  }
  startNextJob();
}

void JobManager::stopAllJobs() {
  std::lock_guard lock(jobLock());
  logger().trace("JobManager: Stopping all Jobs");
  for (auto& [id, job] : jobs_) {
    if (!job->isRunning()) continue;
    logger().trace("JobManager: Stopping job...");
    // Nothing is erased inside the loop; clearJobs() does that afterwards and keeps a job that is
    // still running, which is why the result is not needed here.
    stopAndWait(*job);
  }
  clearJobs(false);
}

void JobManager::clearJobs(bool startNext) {
  std::lock_guard lock(jobLock());
  std::erase_if(jobs_, [](const auto& entry) {
    // Queued jobs are not complete and so survive. A completed job is kept until its run is over
    // as well.
    return entry.second->isComplete() && !entry.second->isRunning();
  });
  if (startNext) startNextJob();
}

void JobManager::startNextJob() {
  std::lock_guard lock(jobLock());
  logger().trace("JobManager: Figuring out next job to start... List has: " +
                 std::to_string(jobs_.size()));
  for (const auto& [id, job] : jobs_) {
    if (!job->isComplete() && job->isRunning()) {
      logger().trace("JobManager: Jobs still Running. Nothing to Start...");
      return;
    }
  }
  if (jobs_.empty()) return;
  // The map is ordered by id, so its first entry is the oldest job.
  auto& next = jobs_.begin()->second;
  logger().trace("JobManager: No Jobs Running. Starting Next Job: " + next->getFolder());
  next->start();
}

std::string JobManager::getJobList() {
  std::lock_guard lock(jobLock());
  std::string xml = "<jobs>";
  for (const auto& [id, job] : jobs_) {
    // The id is only digits and needs no escaping, unlike the folder. Index jobs count as media
    // jobs and are listed as "mediajob".
    xml += "<job><id>" + id + "</id><folder>" + Misc::encodeXmlPath(job->getFolder()) +
           "</folder><total>" + std::to_string(job->getTotal()) + "</total><completed>" +
           std::to_string(job->getCompleted()) + "</completed><type>" +
           (factory_->isMediaJob(*job) ? "mediajob" : "livestreamjob") + "</type></job>";
  }
  return xml + "</jobs>";
}

}  // namespace Nelvor::Util
