// system/media_details.h: the media details of a file as the web interface shows them.
#pragma once

#include <string>

namespace Nelvor::System {

// The details of the media file at the Windows-form path as XML, from the metadata manager.
std::string mediaDetailsXML(const std::string& path);

}  // namespace Nelvor::System
