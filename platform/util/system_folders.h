// util/system_folders.h: the user's special folders, the host program's folder, child processes
// with redirected standard streams, the user's browser, drive types and a few operations this
// platform answers with a fixed value.
//
// Stateless free functions; safe on any thread (setWorkingDirectoryToExePath, in path.h, changes
// the folder of the whole process and is called once at start-up).
#pragma once

#include <memory>
#include <string>

#include "platform/data/raw_data.h"

namespace hx::os {
class DriveType;
}  // namespace hx::os

namespace Nelvor::Util {

// The user's special folders in the Windows form; each is empty while the process runs as a
// service. getUserHomePath is the documents folder; pictures and downloads are the named
// folders under the user folder.
std::string getDesktopPath();
std::string getDocumentsPath();
std::string getUserHomePath();
std::string getMusicPath();
std::string getMoviesPath();
std::string getPicturesPath();
std::string getDownloadsPath();

// True when the drive that holds the Windows-form path is a fixed (local) drive: on POSIX the
// mounted file system that holds it, network file systems giving false.
bool isFixedDrive(const std::string& root);
// The drive types asked; tests install a fake, null restores the system's.
void setDriveType(hx::os::DriveType* driveType);

// Permissions are left as the system gives them: changes nothing, always true.
bool setCustomPermissions(const std::string& path, bool flag);
// Every folder counts as mounted: always true.
bool isDirMounted(const std::string& path);
// No screen capture on this platform: always false, `raw` untouched.
bool getScreenShot(const std::string& path, std::shared_ptr<Data::RawData>& raw);

}  // namespace Nelvor::Util
