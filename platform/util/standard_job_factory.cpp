// util/standard_job_factory.cpp: the library's jobs for the job manager. Kept apart from the
// manager, since the media job makes pictures with libraries that not every build has.
#include "platform/util/job_manager.h"
#include "platform/util/live_stream_job_activity.h"
#include "platform/util/media_job_activity.h"

namespace Nelvor::Util {

StandardJobFactory::StandardJobFactory(hx::os::ThreadPriority& priority) : priority_(priority) {}

std::shared_ptr<NelvorJobActivity> StandardJobFactory::makeMediaJob(const std::string& folder,
                                                                    bool recurse, bool transcode) {
  return std::make_shared<MediaJobActivity>(folder, recurse, transcode, priority_);
}

std::shared_ptr<NelvorJobActivity> StandardJobFactory::makeLiveStreamJob(const std::string& path) {
  return std::make_shared<LiveStreamJobActivity>(path, priority_);
}

bool StandardJobFactory::isMediaJob(const NelvorJobActivity& job) const {
  return dynamic_cast<const MediaJobActivity*>(&job) != nullptr;
}

JobManager::JobManager() : JobManager(std::make_shared<StandardJobFactory>()) {}

}  // namespace Nelvor::Util
