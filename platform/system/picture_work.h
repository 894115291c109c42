// system/picture_work.h: the picture operations' work on pictures, kept apart with the picture
// libraries it needs.
#pragma once

#include <memory>
#include <string>

#include "platform/data/raw_data.h"

namespace Nelvor::System {

// The generic picture for the kind of file at the Windows-form path, fitted into width × height;
// null when none can be made.
std::shared_ptr<Data::RawData> genericThumbnail(const std::string& path, int width, int height);

// Turns the picture at the Windows-form path by `angle` degrees in place. False when it cannot be
// turned or written; the original stays then.
bool rotatePictureFile(const std::string& path, int angle);

}  // namespace Nelvor::System
