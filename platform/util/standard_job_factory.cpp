// util/standard_job_factory.cpp: the library's jobs for the job manager. The media job's part of
// the factory, which makes pictures, is media_job_factory.cpp.
#include "platform/util/job_manager.h"
#include "platform/util/live_stream_job_activity.h"

namespace Nelvor::Util {

StandardJobFactory::StandardJobFactory(hx::os::ThreadPriority& priority) : priority_(priority) {}

std::shared_ptr<NelvorJobActivity> StandardJobFactory::makeLiveStreamJob(const std::string& path) {
  return std::make_shared<LiveStreamJobActivity>(path, priority_);
}

JobManager::JobManager() : JobManager(std::make_shared<StandardJobFactory>()) {}

}  // namespace Nelvor::Util
