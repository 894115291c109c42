// system/picture_work.cpp: the picture operations' work on pictures, with the picture libraries.
#include "platform/system/picture_work.h"

#include <filesystem>
#include <system_error>

#include "pkg/compat/compat.h"
#include "platform/data/image.h"
#include "platform/misc/metadata_manager.h"
#include "platform/util/path.h"

namespace Nelvor::System {

std::shared_ptr<Data::RawData> genericThumbnail(const std::string& path, int width, int height) {
  std::shared_ptr<Data::RawData> picture;
  Misc::MetaDataManager metadata;
  metadata.getGenericThumb(path, picture, width, height);
  return picture;
}

// The file is replaced only once the turned picture is fully written: it goes to a scratch file
// beside the original (same extension, which picks the encoder), which is then renamed over it.
bool rotatePictureFile(const std::string& path, int angle) {
  const std::filesystem::path target = hx::compat::Utf8Path(Util::nativePath(path));
  Data::Image image(hx::compat::Utf8String(target), Data::IMAGE_FLAG_FULL_DECODE);
  if (!image.rotateImage(angle)) return false;
  std::filesystem::path scratch = target;
  scratch += hx::compat::Utf8Path(".rotating" + hx::compat::Utf8String(target.extension()));
  std::error_code error;
  bool saved = false;
  try {
    saved = image.saveToFile(hx::compat::Utf8String(scratch));
  } catch (...) {
    std::filesystem::remove(scratch, error);
    throw;
  }
  if (saved) std::filesystem::rename(scratch, target, error);
  if (!saved || error) {
    std::filesystem::remove(scratch, error);
    return false;
  }
  return true;
}

}  // namespace Nelvor::System
