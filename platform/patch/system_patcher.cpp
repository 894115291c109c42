#include "platform/patch/system_patcher.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/InflatingStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <fstream>
#include <memory>

#include "os/process_launcher.h"
#include "pkg/compat/compat.h"
#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/misc/singletons.h"
#include "platform/system/user_manager.h"
#include "platform/util/clock.h"
#include "platform/util/helpers.h"
#include "platform/util/http_client.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"

namespace Nelvor::Patch {

namespace {

Poco::Logger& logger() { return Poco::Logger::get("BootPatcher"); }

constexpr const char* kMarkerText = "...\n";
constexpr int kCheckIntervalHours = 720;
constexpr int kDownloadTimeoutSeconds = 120;

std::string withSeparator(const std::string& folder) {
  std::string out;
  Util::addEndingSeparator(folder, out);
  return out;
}

Poco::File nativeFile(const std::string& path) { return Poco::File(Util::nativePath(path)); }

bool exists(const std::string& path) { return nativeFile(path).exists(); }

// Runs `body` and turns an escaping exception into "<name>Exception caught : <message>" (or
// "<name>Unknown Exception caught : ") and false.
template <class Body>
bool guarded(const char* name, Body&& body) {
  try {
    return body();
  } catch (const Poco::Exception& e) {
    logger().error(std::string(name) + "Exception caught : " + e.message());
  } catch (const std::exception& e) {
    logger().error(std::string(name) + "Exception caught : " + e.what());
  } catch (...) {
    logger().error(std::string(name) + "Unknown Exception caught : ");
  }
  return false;
}

// The marker text into the file, created or truncated; false when it cannot be opened.
bool writeMarker(const std::string& path) {
  std::ofstream out(hx::compat::Utf8Path(Util::nativePath(path)),
                    std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << kMarkerText;
  out.flush();
  out.close();
  return true;
}

// Downloads `url` through a gzip decoder into `target`. False (with its message logged) for a
// status other than 200 or a file that cannot be created; network, stream and file failures
// throw.
bool download(const std::string& url, const std::string& target, bool executable) {
  const Poco::URI uri(url);
  const std::string pathAndQuery = Util::HTTPClient::requestTarget(uri);
  std::unique_ptr<Poco::Net::HTTPClientSession> session = Util::HTTPClient::makeSession(uri);
  session->setTimeout(Poco::Timespan(kDownloadTimeoutSeconds, 0));
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, pathAndQuery,
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  session->sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& body = session->receiveResponse(response);
  if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
    logger().error("Patcher: Bad HTTP Get Status " + pathAndQuery);
    return false;
  }
  std::ofstream out(hx::compat::Utf8Path(Util::nativePath(target)),
                    std::ios::binary | std::ios::trunc);
  if (!out) {
    logger().error("Patcher: Unable to open File" + target);
    return false;
  }
  Poco::InflatingInputStream inflate(body, Poco::InflatingStreamBuf::STREAM_GZIP);
  char buffer[8192];
  while (inflate.read(buffer, sizeof(buffer)) || inflate.gcount() > 0) {
    out.write(buffer, inflate.gcount());
    if (!out) throw Poco::WriteFileException(target);
  }
  if (inflate.bad()) throw Poco::ReadFileException(url);
  out.close();
  if (!out) throw Poco::WriteFileException(target);
  if (executable) nativeFile(target).setExecutable(true);
  return true;
}

}  // namespace

bool SystemPatcher::isMarkerStale(const std::string& path, int hours) {
  Poco::File marker = nativeFile(path);
  if (!marker.exists()) return true;
  const Poco::Timespan age = Util::defaultClock()->now() - marker.getLastModified();
  if (age.totalHours() < hours) return false;
  marker.remove();
  return true;
}

bool SystemPatcher::createFile(const std::string& path) {
  try {
    return writeMarker(path);
  } catch (const Poco::Exception& e) {
    logger().error("Patcher:: createFile for " + path + "Exception : " + e.message());
  } catch (const std::exception& e) {
    logger().error("Patcher:: createFile for " + path + "Exception : " + e.what());
  }
  return false;
}

void SystemPatcher::deleteFile(const std::string& path) {
  try {
    Poco::File file = nativeFile(path);
    if (file.exists()) file.remove();
  } catch (const Poco::Exception& e) {
    logger().error("Patcher:: deleteFile for " + path + "Exception : " + e.message());
  }
}

bool SystemPatcher::needsPatch(const std::string& packageFolder, const std::string& markerFolder,
                               Plugin::Manifest& remote, bool force, bool core) {
  const std::string marker = withSeparator(markerFolder) + ".lastchecked";
  if (!force && !isMarkerStale(marker, kCheckIntervalHours)) {
    logger().information("Patcher: " + packageFolder + " patched recently, skipping!");
    return false;
  }
  const bool newer = isRemoteNewer(withSeparator(packageFolder), remote, core);
  if (newer) {
    deleteFile(marker);
  } else {
    createFile(marker);
  }
  return newer;
}

bool SystemPatcher::isRemoteNewer(const std::string& folder, Plugin::Manifest& remote, bool core) {
  Plugin::Manifest local;
  const std::string localPath = folder + "manifest.xml";
  if (!local.loadData(localPath, false)) {
    logger().error("Patcher: Manifest missing. Skipping" + folder);
    return false;
  }
  if (!local.isValidForUpdate()) {
    logger().error("Patcher: Invalid Manifest. Skipping: " + folder);
    return false;
  }
  if (!remote.loadURL(local.getMetaData().BaseURL + "manifest.xml", localPath, false)) {
    logger().error("Patcher: Unable to load remote manifest " + folder);
    return false;
  }
  if (!remote.checkManifestRequirements(!core)) {
    logger().error("Patcher: Failed to meet Manifest Requirements" + folder);
    return false;
  }
  const std::string& remoteVersion = remote.getMetaData().Version;
  const std::string& localVersion = local.getMetaData().Version;
  logger().information("Patcher: Remote version " + remoteVersion + " local version " +
                       localVersion + " for " + folder);
  // "Is the local version older than the remote one?"
  return Util::compareVersions(localVersion, remoteVersion, true);
}

bool SystemPatcher::startPatch(const std::string& packageFolder, const std::string& markerFolder,
                               Poco::Event& cancel, bool core) {
  return guarded("Nelvor::Patch::SystemPatcher::startPatch", [&] {
    const std::string folder = withSeparator(packageFolder);
    const std::string marker = withSeparator(markerFolder);
    Plugin::Manifest local;
    if (!local.loadData(folder + "manifest.xml", false)) {
      logger().error("Patcher: Manifest missing!");
      return false;
    }
    if (local.getMetaData().BaseURL.empty()) {
      logger().error("Patcher: Base URL Missing, skipping!");
      return false;
    }
    return applyPatch(folder, marker, local.getMetaData().BaseURL, cancel, core);
  });
}

bool SystemPatcher::applyPatch(const std::string& folder, const std::string& markerFolder,
                               const std::string& baseURL, Poco::Event& cancel, bool core) {
  Plugin::Manifest remote;
  if (!remote.loadURL(baseURL + "manifest.xml", "manifest.xml", false)) {
    logger().error("Patcher: Unable to load remote manifest");
    return false;
  }
  deleteFile(folder + "doupdate");

  bool ok = true;
  std::vector<std::string> changed;
  for (const auto& [key, file] : remote.getFileList()) {
    if (cancel.tryWait(0)) {
      logger().warning("Patcher: Patching Canceled..");
      return false;
    }
    if (file->isLocalFileOk(folder)) continue;
    changed.push_back(key);
    if (file->isLocalReplacementFileOk(folder)) continue;
    if (!file->removeReplacement(folder)) {
      ok = false;
      continue;
    }
    const std::string& filePath = file->getFilePath();
    const std::string& fileName = file->getFileName();
    if (fileName != filePath && filePath.size() > fileName.size()) {
      const std::string subFolder = folder + filePath.substr(0, filePath.size() - fileName.size());
      Poco::File created = nativeFile(subFolder);
      if (!created.exists()) created.createDirectories();
      if (!created.exists() || !created.isDirectory()) {
        logger().error("Patcher: Failed creating directory: " + subFolder);
        return false;
      }
    }
    const std::string url = remote.getMetaData().BaseURL + filePath + ".gz";
    logger().information("Patcher: Downloading : " + url);
    const std::string replacement = folder + filePath + ".rep";
    try {
      if (!download(url, replacement, file->isExecutable())) {
        ok = false;
        continue;
      }
      if (!file->isLocalReplacementFileOk(folder)) {
        logger().error("Patcher: Checksum Mismatch after download : " + replacement);
        ok = false;
        continue;
      }
      if (core && Poco::icompare(filePath, "launcher.exe") == 0) {
        nativeFile(replacement).renameTo(Util::nativePath(fileName));
        logger().trace("Patcher: Replacing LAUNCHER.");
      }
    } catch (const Poco::Exception& e) {
      logger().error("Error: Exception while Patching " + e.message());
      return false;
    } catch (const std::exception& e) {
      logger().error(std::string("Error: Exception while Patching ") + e.what());
      return false;
    }
  }

  if (!ok) {
    logger().error("Patcher: Patching Failed, Mismatch betwen Manifest File and Download");
    return false;
  }
  if (changed.empty()) {
    logger().information("Patcher: Everything up to date.");
    if (!remote.writeData(folder + "manifest.xml")) {
      logger().error("Patcher: Unable to write manifest. Maybe user does not have permissions!");
      return false;
    }
    createFile(markerFolder + ".lastchecked");
    return true;
  }
  if (core) {
    stageCoreUpdate(remote);
  } else {
    moveReplacements(folder, remote, changed);
  }
  logger().information("Patcher: Patching " + folder + " completed sucessfully.");
  const std::string manifestName = core ? "manifest.xml.rep" : "manifest.xml";
  if (!remote.writeData(folder + manifestName)) {
    logger().error("Patcher: Unable to write manifest. Maybe user does not have permissions! " +
                   manifestName);
    return false;
  }
  return true;
}

void SystemPatcher::moveReplacements(const std::string& folder, const Plugin::Manifest& remote,
                                     const std::vector<std::string>& changed) {
  for (const std::string& key : changed) {
    const auto& file = remote.getFileList().at(key);
    const std::string target = folder + file->getFilePath();
    nativeFile(target + ".rep").renameTo(Util::nativePath(target));
  }
}

void SystemPatcher::stageCoreUpdate(const Plugin::Manifest& remote) {
  createFile("doupdate");
  const std::string message = Nelvor::PoManager()->getTranslation("Service updated to version : ") +
                              remote.getMetaData().Version;
  Nelvor::UserManager()->getActivityManager()->activityAdd(std::make_shared<Data::Activity>(
      Data::Activity::LEVEL_INFO, Data::Activity::SOURCE_UPDATE, message));
}

bool SystemPatcher::installPlugin(const std::string& folder, const std::string& baseURL,
                                  Poco::Event& cancel) {
  return guarded("Nelvor::Patch::SystemPatcher::installPlugin", [&] {
    const std::string f = withSeparator(folder);
    Poco::File created = nativeFile(f);
    if (!created.exists()) created.createDirectories();
    if (!created.exists()) {
      logger().error("Failed creating patch directory!");
      return false;
    }
    if (baseURL.empty()) {
      logger().trace(std::string("PluginPatcher: ") + " Invalid Manifest. Skipping: " + folder);
      return false;
    }
    createFile(f + ".installinprogress");
    const bool result = applyPatch(f, f, baseURL, cancel, false);
    deleteFile(f + ".installinprogress");
    suspendPlugin(f);
    return result;
  });
}

bool SystemPatcher::uninstallPlugin(const std::string& folder) {
  Poco::File dir = nativeFile(withSeparator(folder));
  try {
    if (dir.exists()) dir.remove(true);
  } catch (const Poco::Exception& e) {
    logger().error("Unable to uninstall plugin. Error deleting directory: " + folder +
                   " exception: " + e.message());
    return false;
  }
  return !dir.exists();
}

bool SystemPatcher::suspendPlugin(const std::string& folder) {
  return guarded("Nelvor::Patch::SystemPatcher::suspendPlugin",
                 [&] { return writeMarker(withSeparator(folder) + ".suspendplugin"); });
}

bool SystemPatcher::resumePlugin(const std::string& folder) {
  return guarded("Nelvor::Patch::SystemPatcher::resumePlugin", [&] {
    Poco::File marker = nativeFile(withSeparator(folder) + ".suspendplugin");
    if (marker.exists()) marker.remove();
    return !marker.exists();
  });
}

bool SystemPatcher::isPluginSuspended(const std::string& folder) {
  return guarded("Nelvor::Patch::SystemPatcher::isPluginSuspended",
                 [&] { return exists(withSeparator(folder) + ".suspendplugin"); });
}

bool SystemPatcher::isPluginPartlyInstalled(const std::string& folder) {
  return guarded("Nelvor::Patch::SystemPatcher::isPluginPartlyInstalled",
                 [&] { return exists(withSeparator(folder) + ".installinprogress"); });
}

bool SystemPatcher::isPluginInstalled(const std::string& pluginsFolder,
                                      const Plugin::Manifest::ManifestData& data) {
  return guarded("Nelvor::Patch::SystemPatcher::isPluginInstalled", [&] {
    const std::string base = withSeparator(pluginsFolder);
    if (!exists(base)) return false;
    const std::string wanted = Poco::toLower(data.Name);
    Poco::DirectoryIterator end;
    for (Poco::DirectoryIterator it(Util::nativePath(base)); it != end; ++it) {
      if (!it->isDirectory() || it.name().starts_with(".")) continue;
      const std::string folder = base + it.name();
      if (isPluginPartlyInstalled(folder)) continue;
      Plugin::Manifest manifest;
      if (!manifest.loadData(folder + "\\manifest.xml", false)) continue;
      if (Poco::toLower(manifest.getMetaData().Name) == wanted) return true;
    }
    return false;
  });
}

bool SystemPatcher::restart() {
  logger().information(std::string("Nelvor::Patch::SystemPatcher::restart") +
                       " Launching Launcher  ");
  guarded("Nelvor::Patch::SystemPatcher::restart", [] {
    // The launcher of the host program's own folder, never one found through the search path.
    hx::os::LaunchOptions options;
    options.program = Poco::Path::current() + "launcher.exe";
    options.detached = true;
    options.capture_stdout = false;
    options.capture_stderr = false;
    auto child = hx::os::DefaultProcessLauncher().Launch(options);
    if (!child) throw Poco::SystemException(child.error().message());
    return true;
  });
  return true;
}

}  // namespace Nelvor::Patch
