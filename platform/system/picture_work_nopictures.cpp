// system/picture_work_nopictures.cpp: the picture operations' work in a build without the picture
// libraries: no generic pictures, no rotation.
#include "platform/system/picture_work.h"

namespace Nelvor::System {

std::shared_ptr<Data::RawData> genericThumbnail(const std::string&, int, int) { return nullptr; }

bool rotatePictureFile(const std::string&, int) { return false; }

}  // namespace Nelvor::System
