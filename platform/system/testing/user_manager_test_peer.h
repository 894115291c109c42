// system/testing/user_manager_test_peer.h: reaches the state that log-in, file and application
// operations keep in the user manager, for tests.
#pragma once

#include <Poco/Net/HTMLForm.h>
#include <Poco/Timestamp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/system/user_manager.h"
#include "platform/util/compress_folder_activity.h"
#include "platform/util/folder_copy_activity.h"
#include "platform/util/job_manager.h"
#include "platform/util/update_plugin_activity.h"

namespace Nelvor::System {

class UserManagerTestPeer {
 public:
  static bool safeMode(const UserManager& um) { return um.safeMode; }
  static void setSafeMode(UserManager& um, bool on) { um.safeMode = on; }
  static Poco::Timestamp lastLoginTime(const UserManager& um) { return um.lastLoginTime; }
  static void setSecurityToken(UserManager& um, const std::string& token) {
    um.securityToken = token;
  }
  static void setAppRootBackup(UserManager& um, std::unique_ptr<Util::FolderCopyActivity> copy) {
    um.appRootBackup = std::move(copy);
  }
  static void setPluginUpdateActivity(UserManager& um,
                                      std::unique_ptr<Util::UpdatePluginActivity> update) {
    um.pluginUpdateActivity = std::move(update);
  }
  // How the background plug-in updates that the user manager starts pause after their update.
  static void setPluginUpdatePause(UserManager& um,
                                   std::function<void(std::chrono::milliseconds)> pause) {
    um.pluginUpdatePause = std::move(pause);
  }
  // How the plug-in operations wait with the network switched off.
  static void setNetworkPause(UserManager& um, std::function<void(long)> pause) {
    um.networkPause = std::move(pause);
  }
  // The frame of the file operations.
  static std::unique_ptr<Poco::Net::HTMLForm> bodyForm(const UserManager::Request& request) {
    return UserManager::getFileForm(request, UserManager::FormText::Body);
  }
  static std::unique_ptr<Poco::Net::HTMLForm> queryForm(const UserManager::Request& request) {
    return UserManager::getFileForm(request, UserManager::FormText::Query);
  }
  static std::unique_ptr<Poco::Net::HTMLForm> bodyElseQueryForm(
      const UserManager::Request& request) {
    return UserManager::getFileForm(request, UserManager::FormText::BodyElseQuery);
  }
  static int formNumber(const Poco::Net::HTMLForm& form, const std::string& name, int absent) {
    return UserManager::getFormNumber(form, name, absent);
  }
  // The job manager of the job operations (the user manager's own is over the library's jobs).
  static void setJobManager(UserManager& um, std::unique_ptr<Util::JobManager> jobs) {
    um.jobManager = std::move(jobs);
  }
  static void addZipTask(UserManager& um, const std::string& id,
                         std::shared_ptr<Util::CompressFolderActivity> zip) {
    um.zipTasks[id] = std::move(zip);
  }
};

}  // namespace Nelvor::System
