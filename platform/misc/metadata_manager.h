// misc/metadata_manager.h: pictures for media files that have none of their own.
//
// Album art and metadata XML are not extracted here; the generic thumbnail of a file's kind (music,
// video or photo) comes from the application's "resources.zip" in the current folder.
#pragma once

#include <memory>
#include <string>

namespace Nelvor::Data {
class RawData;
}

namespace Nelvor::Misc {

class MetaDataManager {
 public:
  static constexpr const char* kArchive = "resources.zip";

  // Always false; the pointer is left as it was.
  bool getAlbumArt(const std::string& path, std::shared_ptr<Data::RawData>& picture, int width,
                   int height);
  // The generic picture of the file's kind fitted into width x height as JPEG; false (pointer
  // unchanged) when it cannot be had. Never throws.
  bool getGenericThumb(const std::string& path, std::shared_ptr<Data::RawData>& picture, int width,
                       int height);
  // Traces the request and returns an empty text.
  std::string getMetaDataXML(const std::string& path);
};

}  // namespace Nelvor::Misc
