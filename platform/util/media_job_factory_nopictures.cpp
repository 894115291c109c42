// util/media_job_factory_nopictures.cpp: the library's job factory in a build without the picture
// libraries. It makes no media job: asking for one throws, and the caller's request fails.
#include <Poco/Exception.h>

#include "platform/util/job_manager.h"

namespace Nelvor::Util {

std::shared_ptr<NelvorJobActivity> StandardJobFactory::makeMediaJob(const std::string& folder, bool,
                                                                    bool) {
  throw Poco::NotImplementedException(
      "Media jobs need the picture libraries, which this build lacks", folder);
}

bool StandardJobFactory::isMediaJob(const NelvorJobActivity&) const { return false; }

}  // namespace Nelvor::Util
