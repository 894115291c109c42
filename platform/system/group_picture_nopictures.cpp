// system/group_picture_nopictures.cpp: group pictures in a build without the picture libraries:
// there are none, and the caller falls back to the standard picture.
#include <Poco/Exception.h>

#include "platform/system/group_picture.h"

namespace Nelvor::System {

std::shared_ptr<Data::RawData> makeGroupPicture(const std::string& path) {
  throw Poco::NotImplementedException(
      "Group pictures need the picture libraries, which this build lacks", path);
}

}  // namespace Nelvor::System
