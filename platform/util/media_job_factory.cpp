// util/media_job_factory.cpp: the media jobs of the library's job factory.
#include "platform/util/job_manager.h"
#include "platform/util/media_job_activity.h"

namespace Nelvor::Util {

// The caller picks the folder and the two flags; the priority is the factory's own.
std::shared_ptr<NelvorJobActivity> StandardJobFactory::makeMediaJob(const std::string& folder,
                                                                    bool recurse, bool transcode) {
  return std::make_shared<MediaJobActivity>(folder, recurse, transcode, priority_);
}

// The pointer cast gives null for another type, so nothing throws; a class derived from
// MediaJobActivity counts too.
bool StandardJobFactory::isMediaJob(const NelvorJobActivity& job) const {
  return dynamic_cast<const MediaJobActivity*>(&job) != nullptr;
}

}  // namespace Nelvor::Util
