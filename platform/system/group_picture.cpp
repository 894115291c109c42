/*
 * Loads a picture file, resizes it and hands the encoded bytes back in memory.
 */
#include "platform/system/group_picture.h"

#include "platform/data/image.h"
#include "platform/data/raw_data.h"

namespace Nelvor::System {

std::shared_ptr<Data::RawData> makeGroupPicture(const std::string& path) {
  Data::Image image(path, Data::IMAGE_FLAG_DEFAULT);
  image.resizeImage(86, 86);
  // Starts null; saveToRawData supplies the object through this reference.
  std::shared_ptr<Data::RawData> bytes;
  image.saveToRawData(Data::IMAGE_TYPE_PNG, bytes);
  return bytes;
}

}  // namespace Nelvor::System
