#include "platform/util/system_folders.h"

#include "os/system_info.h"
#include "platform/misc/singletons.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {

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

bool setCustomPermissions(const std::string& /*path*/, bool /*flag*/) { return true; }

bool isDirMounted(const std::string& /*path*/) { return true; }

bool getScreenShot(const std::string& /*path*/, std::shared_ptr<Data::RawData>& /*raw*/) {
  return false;
}

}  // namespace Nelvor::Util
