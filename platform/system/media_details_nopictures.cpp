// system/media_details_nopictures.cpp: media details in a build without the picture libraries:
// there are none.
#include "platform/system/media_details.h"

namespace Nelvor::System {

std::string mediaDetailsXML(const std::string&) { return ""; }

}  // namespace Nelvor::System
