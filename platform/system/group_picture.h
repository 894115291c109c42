// system/group_picture.h: a group's picture made from a picture file.
#pragma once

#include <memory>
#include <string>

namespace Nelvor::Data {
class RawData;
}

namespace Nelvor::System {

// The picture at the native `path` fitted into 86 x 86 pixels and encoded as a PNG (a JPEG read
// through the fast scaler keeps its JPEG bytes). Throws what the image classes throw for a file
// they cannot read.
std::shared_ptr<Data::RawData> makeGroupPicture(const std::string& path);

}  // namespace Nelvor::System
