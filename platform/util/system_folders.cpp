#include "platform/util/system_folders.h"

#include <atomic>

#include "os/drive_type.h"
#include "os/system_info.h"
#include "platform/misc/singletons.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {

std::atomic<hx::os::DriveType*> installedDriveType{nullptr};

std::string specialFolder(int csidl) {
  return RunningAsService() ? std::string() : getSpecialFolderPath(csidl);
}

std::string underUserFolder(const char* name) {
  if (RunningAsService()) return "";
  return getUserPath() + name;
}

}  // namespace

std::string getDesktopPath() { return specialFolder(hx::os::kDesktopFolder); }
std::string getDocumentsPath() { return specialFolder(hx::os::kDocumentsFolder); }
std::string getUserHomePath() { return specialFolder(hx::os::kDocumentsFolder); }
std::string getMusicPath() { return specialFolder(hx::os::kMusicFolder); }
std::string getMoviesPath() { return specialFolder(hx::os::kVideosFolder); }
std::string getPicturesPath() { return underUserFolder("Pictures"); }
std::string getDownloadsPath() { return underUserFolder("Downloads"); }

bool isFixedDrive(const std::string& root) {
  hx::os::DriveType* installed = installedDriveType.load();
  return (installed ? *installed : hx::os::DefaultDriveType()).IsFixed(nativePath(root));
}

void setDriveType(hx::os::DriveType* driveType) { installedDriveType.store(driveType); }

bool setCustomPermissions(const std::string& /*path*/, bool /*flag*/) { return true; }

bool isDirMounted(const std::string& /*path*/) { return true; }

bool getScreenShot(const std::string& /*path*/, std::shared_ptr<Data::RawData>& /*raw*/) {
  return false;
}

}  // namespace Nelvor::Util
