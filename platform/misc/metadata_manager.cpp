// misc/metadata_manager.cpp
#include "platform/misc/metadata_manager.h"

#include <Poco/Logger.h>

#include <exception>

#include "platform/data/image.h"
#include "platform/data/raw_data.h"
#include "platform/util/http.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"

namespace Nelvor::Misc {

bool MetaDataManager::getAlbumArt(const std::string&, std::shared_ptr<Data::RawData>&, int, int) {
  return false;
}

// The extension picks one member of the archive, whose JPEG bytes are loaded, decoded, resized and
// encoded again into the caller's pointer.
bool MetaDataManager::getGenericThumb(const std::string& path,
                                      std::shared_ptr<Data::RawData>& picture, int width,
                                      int height) {
  try {
    std::string ext = Util::getExtension(path);
    // Lowers ASCII letters only, independent of the locale, so "MP3" is looked up as "mp3".
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Whatever is neither audio nor video gets the photo picture, also a name without an
    // extension.
    std::string member = Util::isAudio(ext)   ? "standard/genericmusic"
                         : Util::isVideo(ext) ? "standard/genericvideo"
                                              : "standard/genericphoto";
    member += ".jpg";
    std::shared_ptr<Data::RawData> bytes;
    Util::HTTP::loadVfsFile(bytes, kArchive, member);
    // Missing or empty bytes end here, before the image decoder sees them.
    if (!bytes || bytes->getTotalBytes() == 0) return false;
    Data::Image image(Data::IMAGE_TYPE_JPEG, bytes, Data::IMAGE_FLAG_DEFAULT);
    bool resized = image.resizeImage(width, height);
    bool saved = image.saveToRawData(Data::IMAGE_TYPE_JPEG, picture);
    return resized && saved;
  } catch (...) {
    // Turns exceptions from loading, decoding or encoding into false, which keeps the promise that
    // nothing is thrown.
    return false;
  }
}

std::string MetaDataManager::getMetaDataXML(const std::string& path) {
  Poco::Logger::get("root").trace("Getting Meta Data XML " + path);
  return "";
}

}  // namespace Nelvor::Misc
