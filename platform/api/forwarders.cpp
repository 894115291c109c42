#include "platform/api/forwarders.h"

#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/system/path_filter_manager.h"
#include "platform/system/user_manager.h"

namespace Nelvor::API {

namespace {
Data::ProfileManager& profiles() { return *Nelvor::UserManager()->getProfileManager(); }
}  // namespace

std::string ProfileManager::getNelvorSyncDir() { return profiles().getNelvorSyncDir(); }
std::string ProfileManager::getAppRoot() { return profiles().getAppRoot(); }
std::string ProfileManager::getProfileUserDataDir() { return profiles().getProfileUserDataDir(); }

std::string PathFilterManager::pathFilterRegex() {
  return Nelvor::UserManager()->getPathFilterManager()->pathFilterRegex();
}

}  // namespace Nelvor::API
