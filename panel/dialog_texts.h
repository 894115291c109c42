// panel/dialog_texts.h: the version and ports texts of the main dialog.
//
// VersionText reads htdocs\public\manifest.xml (else htdocs\core\manifest.xml) and version.txt
// under the working folder: "v: " and the text between the first "<Version>" and the first
// "</Version>" after it (to the end of the file without one), then ", Base Components: " and
// version.txt's content when that file is not empty; "Unknown" stands for a missing version.
// PortsText gives "Webserver Ports: <http>,<https>   Database Port: 27017", the HTTP part and
// its comma left out when that text is empty. Pure apart from the reads; any thread.
#pragma once

#include <string>

namespace Nelvor::Sync {

std::string VersionText();
std::string PortsText(const std::string& http_port, const std::string& https_port);

}  // namespace Nelvor::Sync
