// system/zip_install.h: unpacks the zip archives of an uploaded multipart body into the working
// folder, as the user manager's zip installation does. Each part is written to "upload.zip" in
// the working folder and checked whole (entry names that would land outside the folder, entries
// missing under their slashed names, damaged members) before any archive is extracted.
#pragma once

#include <string>

namespace Nelvor::System {

// A failed step of an uploaded installation that carries no message of its own.
struct ZipRefused {};

// Unpacks every archive of `body`, a multipart body whose first line is its boundary. Throws
// ZipRefused, a Poco exception or a standard one when the body or one of its archives is
// refused; nothing is extracted then.
void installZipBody(const std::string& body);

// Removes "upload.zip" from the working folder, if it is there.
void removeZipUpload();

}  // namespace Nelvor::System
