// The user's special folders (desktop, documents, music, videos) and this program's own folder,
// read from the OS layer's system information, which tests replace with a fake.
#include <atomic>

#include "os/system_info.h"
#include "platform/misc/singletons.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {
std::atomic<hx::os::SystemInfo*> installedSystemInfo{nullptr};
}  // namespace

hx::os::SystemInfo& systemInfo() {
  hx::os::SystemInfo* installed = installedSystemInfo.load();
  return installed ? *installed : hx::os::DefaultSystemInfo();
}

void setSystemInfo(hx::os::SystemInfo* info) { installedSystemInfo.store(info); }

std::string getSpecialFolderPath(int csidl) {
  hx::Result<std::string> folder = systemInfo().SpecialFolder(csidl);
  return folder ? convertPathToNative(*folder) : std::string();
}

std::string getUserPath() {
  if (RunningAsService()) return "";
  std::string music;
  std::string folder;
  splitFolder(getSpecialFolderPath(hx::os::kMusicFolder), music, folder);
  return folder;
}

std::string getCurrentExePath() {
  hx::Result<std::string> folder = systemInfo().ProgramFolder();
  return folder ? convertPathToNative(*folder) : std::string();
}

std::string setWorkingDirectoryToExePath() {
  hx::Result<std::string> folder = systemInfo().ProgramFolder();
  if (!folder) return "";
  (void)systemInfo().SetWorkingFolder(*folder);
  return convertPathToNative(*folder);
}

}  // namespace Nelvor::Util
