/*
 * Hands the path to a metadata manager made for this one call and returns its XML.
 */
#include "platform/system/media_details.h"

#include "platform/misc/metadata_manager.h"

namespace Nelvor::System {

std::string mediaDetailsXML(const std::string& path) {
  Misc::MetaDataManager metadata;
  return metadata.getMetaDataXML(path);
}

}  // namespace Nelvor::System
