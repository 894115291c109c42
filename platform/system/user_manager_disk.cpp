// The user manager's operations on the application root and its disk: the size of the root, its
// backup into another folder, the profile's statistics and mobile backup settings, and the
// report of a full disk, which suspends every application plug-in.
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/NumberParser.h>

#include <string>
#include <vector>

#include "os/file_attributes.h"
#include "platform/data/activity.h"
#include "platform/data/config_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/patch/system_patcher.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/folder_copy_activity.h"
#include "platform/util/http.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

constexpr int kInternal = 100;  // source and role of the process's own messages

Poco::Logger& logger() { return Poco::Logger::get("UserManager"); }

// The leading decimal digits of the text as a number; 0 when there are none.
long long leadingNumber(const std::string& text) {
  // Eighteen digits fit in a long long, so the conversion below cannot overflow; a longer run is
  // cut to its first 18 digits. "1x" gives 1, while "yes" and "-1" give 0 because their first
  // character is no digit.
  std::size_t digits = 0;
  while (digits < text.size() && digits < 18 && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  // The zero case has to be split off because std::stoll throws on an empty string.
  return digits == 0 ? 0 : std::stoll(text.substr(0, digits));
}

}  // namespace

// Adds the sizes below the folder to the member folderSizeTotal and never clears it, so the caller
// zeroes the total first. It calls itself for each subfolder; one that cannot be listed raises
// inside the caller's try block, which drops what is left of that subfolder and keeps the bytes
// already added.
void UserManager::computeFolderSize(const std::string& folder) {
  hx::os::FileAttributes& attributes = hx::os::DefaultFileAttributes();
  Poco::DirectoryIterator end;
  // A folder that cannot be listed raises here, to the caller of the walk.
  for (Poco::DirectoryIterator it(Util::nativePath(folder)); it != end; ++it) {
    try {
      const std::string path = it->path();
      auto hidden = attributes.IsHidden(path);
      // An entry whose hidden state cannot be read is skipped like a hidden one. A hidden folder
      // is not entered, so nothing under it counts.
      if (!hidden || *hidden) continue;
      Poco::File entry(path);
      if (entry.isDirectory()) {
        computeFolderSize(path);
      } else {
        folderSizeTotal += entry.getSize();
      }
    } catch (const Poco::Exception&) {
      // The entry is left out; the walk goes on.
    }
  }
}

void UserManager::onGetAppRootSize(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetAppRootSize")) return;
  // The walk only adds, so without this reset a second request would report the earlier total on
  // top of its own.
  folderSizeTotal = 0;
  computeFolderSize(profileManager->getAppRoot());
  // The exact byte count goes out beside a rounded form: 1230 is sent with "1 KB", 3146958 with
  // "3.00 MB".
  sendResponse(request, "<profilesize><profiledata><size>" + std::to_string(folderSizeTotal) +
                            "</size><readablesize>" +
                            Util::readableFileSize(static_cast<std::int64_t>(folderSizeTotal), 2) +
                            "</readablesize></profiledata></profilesize>");
}

// Starts the copy and answers at once: result 1 means the copy has begun, not that it is complete.
// Callers learn of its end by polling onAppRootBackupStatus, which reads the same appRootBackup
// member.
void UserManager::onStartAppRootBackup(const void*, Request& request) {
  const std::string handler = "Nelvor::System::UserManager::onStartAppRootBackup";
  if (refuseUnauthenticated(request, handler)) return;
  const std::string refused = Util::HTTP::getXMLResult("startprofilebackup", 0, "");
  if (appRootBackup) {
    // One backup at a time; a finished one makes way for the new one.
    if (appRootBackup->activity().isRunning()) {
      sendResponse(request, refused);
      return;
    }
    // The old copy must have ended before the reset destroys the object it runs on, hence the stop
    // and, if it is still running, the wait.
    appRootBackup->activity().stop();
    if (appRootBackup->activity().isRunning()) appRootBackup->activity().wait();
    appRootBackup.reset();
  }
  try {
    // A missing "foldername" makes get throw, which leads to the logged error and the refusal at
    // the end.
    const std::string destination = getRequestForm(request, false)->get("foldername");
    Poco::File target(Util::nativePath(destination));
    // exists comes first because isDirectory throws for a path that is not there; an absent folder
    // is thus refused without an error in the log.
    if (target.exists() && target.isDirectory()) {
      appRootBackup =
          std::make_unique<Util::FolderCopyActivity>(profileManager->getAppRoot(), destination);
      appRootBackup->activity().start();
      sendResponse(request, Util::HTTP::getXMLResult("startprofilebackup", 1, ""));
      return;
    }
  } catch (const std::exception&) {
    logger().error("Exception in " + handler);
  }
  sendResponse(request, refused);
}

void UserManager::onAppRootBackupStatus(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onAppRootBackupStatus")) return;
  // The pointer is tested first since no backup may have been started. Result 0 therefore covers
  // never started, finished and broken off alike.
  const bool running = appRootBackup && appRootBackup->activity().isRunning();
  sendResponse(request, Util::HTTP::getXMLResult("profilebackupstatus", running ? 1 : 0, ""));
}

void UserManager::onResetStats(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onResetStats")) return;
  try {
    profileManager->resetStats();
  } catch (...) {
    // The answer is the same whether or not the counters could be written.
  }
  sendResponse(request, Util::HTTP::getXMLResult("resetstats", 1, ""));
}

void UserManager::onSetMMBackup(const void*, Request& request) {
  const std::string handler = "Nelvor::System::UserManager::onSetMMBackup";
  if (refuseUnauthenticated(request, handler)) return;
  try {
    auto form = getRequestForm(request, false);
    // Each setting is written only when its field is present; a request with neither changes
    // nothing and still gets result 1.
    if (form->has("mmstatus")) {
      const long long status = leadingNumber(form->get("mmstatus"));
      logger().trace(handler + "Setting Mobile Backup Value = " + std::to_string(status));
      // Only the number 1 turns the setting on: "2" and "yes" both store "0".
      configManager->setConfigValue("PROFILE", "MediaSync", status == 1 ? "1" : "0");
    }
    if (form->has("mmstorelocation")) {
      const std::string location = form->get("mmstorelocation");
      logger().trace(handler + "Setting Mobile storage location =" + location);
      configManager->setConfigValue("PROFILE", "MediaSyncStorePath", location);
    }
  } catch (const Poco::Exception&) {
    sendResponse(request, Util::HTTP::getXMLResult("setmmbackup", 0, ""));
    return;
  }
  sendResponse(request, Util::HTTP::getXMLResult("setmmbackup", 1, ""));
}

// Stops, unloads and suspends each application plug-in in turn. Refused and successful reports get
// no reply; only a plug-in that will not stop is answered.
void UserManager::OnPlugDiskFull(const void*, Request& request) {
  if (!profileManager->isProfileLoggedIn()) return;
  // Source and role must both reach 100, so a message with source 70 and role 100 is turned away.
  if (!isAuthSourceAtLeast(request, kInternal) || !isAuthRoleAtLeast(request, kInternal)) {
    logger().trace("USM: Authentication Failed for OnPlugDiskFull");
    return;
  }
  // Each std::endl below hands the collected text to the logger as one message, at the level
  // chosen at the start of that statement.
  Poco::LogStream log(logger());
  try {
    Data::VariantRow& admin = (*request)["PLUGADMIN"];
    const std::string available = admin["INTERNALDISKAVAILABLE"].getString();
    const std::string used = admin["INTERNALDISKUSED"].getString();
    log.error() << "---------DISK FULL: " << used << "/" << available
                << ": Disabling Nelvor Plugins ----------- " << std::endl;
    Plugin::PluginManager* plugins = Nelvor::PluginManager();
    Patch::SystemPatcher patcher;
    std::vector<std::string> names;
    // The loop runs over this local list of names, so unloading plug-ins does not disturb it.
    plugins->getPluginList(names);
    int suspended = 0;
    for (const std::string& name : names) {
      if (plugins->getPluginType(name) != "ApplicationPlugin") continue;
      // A failed stop ends the whole run: plug-ins already handled stay suspended, and later ones
      // are not reached.
      if (!plugins->stopPlugin(name)) {
        log.error() << "Failed to stop plugin: " << name << std::endl;
        // The envelope escapes the whole message, the name with it.
        sendResponse(request, Util::HTTP::getXMLResult("systemupdate", 0,
                                                       Nelvor::PoManager()->getTranslation(
                                                           "Failed to stop plugin before update ") +
                                                           name));
        return;
      }
      log.information() << "Stopped plugin: " << name << std::endl;
      // A failed unload is only logged, and the plug-in is still suspended.
      if (!plugins->unloadPlugin(name))
        log.error() << "Failed to unload plugin: " << name << std::endl;
      std::string last;
      std::string folder;
      // Suspension works on the plug-in's folder, not its library: for "plugins\two\two.dll" that
      // is the folder "two".
      Util::splitFolder(name, last, folder);
      if (patcher.suspendPlugin(folder))
        log.information() << "Suspended plugin: " << name << std::endl;
      // Counts stopped plug-ins, even where the unload or the suspension failed.
      ++suspended;
    }
    // A repeated report that finds no application plug-in left adds no second activity record.
    if (suspended > 0) {
      addActivity(Data::Activity::LEVEL_ERROR, Data::Activity::SOURCE_SYSTEM,
                  "Disk Full, Disabling Nelvor Apps");
    }
  } catch (...) {
    log.error() << "Error Suspending plugin " << std::endl;
  }
}

}  // namespace Nelvor::System
