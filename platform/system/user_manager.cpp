#include "platform/system/user_manager.h"

#include <Poco/Thread.h>

#include "platform/data/activity_manager.h"
#include "platform/data/config_manager.h"
#include "platform/data/email_manager.h"
#include "platform/data/favorite_record_manager.h"
#include "platform/data/group_manager.h"
#include "platform/data/guest_user_manager.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/profile_session.h"
#include "platform/misc/singletons.h"
#include "platform/patch/update_manager.h"
#include "platform/system/dispatcher.h"
#include "platform/system/path_filter_manager.h"
#include "platform/util/clock.h"
#include "platform/util/message_util.h"
#include "platform/util/rotating_token.h"

namespace Nelvor::System {

// The logged-in profile as the managers of the profile database see it.
class UserManager::Session : public Misc::ProfileSession {
 public:
  explicit Session(Data::ProfileManager& profiles) : profiles_(profiles) {}
  bool isProfileLoggedIn() override { return profiles_.isProfileLoggedIn(); }
  Misc::ConfigDb* getConfigDB() override { return profiles_.getConfigDB(); }
  std::string getPeerIDText() override { return profiles_.getPeerID().toString(); }

 private:
  Data::ProfileManager& profiles_;
};

UserManager::UserManager()
    : activityManager(std::make_unique<Data::ActivityManager>()),
      configManager(std::make_unique<Data::ConfigManager>()),
      emailManager(std::make_unique<Data::EmailManager>()),
      profileManager(std::make_unique<Data::ProfileManager>()),
      networkManager(std::make_unique<Data::NetworkManager>()),
      updateManager(std::make_unique<Patch::UpdateManager>()),
      groupManager(std::make_unique<Data::GroupManager>()),
      guestUserManager(std::make_unique<Data::GuestUserManager>()),
      favoriteRecordManager(std::make_unique<Data::FavoriteRecordManager>()),
      pathFilterManager(std::make_unique<PathFilterManager>()),
      clock(Util::defaultClock()),
      startTime(clock->now()),
      formToken(std::make_unique<Util::RotatingToken>(600)),
      session(std::make_unique<Session>(*profileManager)) {
  profileManager->setOwnerHooks({[this] { onProfileLogin(); }, [this] { onProfileLogout(); },
                                 [this] { return getUptime(); }});
  Misc::registerProfileSession(session.get());
  Data::ProfileManager* profiles = profileManager.get();
  Util::MessageUtil::setOwnPeerSource([profiles] { return profiles->getPeerID(); });
}

UserManager::~UserManager() {
  if (Misc::activeProfileSession() == session.get()) {
    Misc::registerProfileSession(nullptr);
    Util::MessageUtil::setOwnPeerSource(nullptr);
  }
  profileManager->setOwnerHooks({});
}

Misc::ConfigDb* UserManager::getConfigDB() { return profileManager->getConfigDB(); }

Poco::Timespan UserManager::getUptime() { return clock->now() - startTime; }

void UserManager::onProfileLogin() {
  networkManager->resetCachedState();
  pathFilterManager->reload();
}

void UserManager::onProfileLogout() {
  profileManager->updatePersistentStats();
  auto event = Util::MessageUtil::createNewEventMessage("BOOT_PROFILE_LOGOUT_EVENT");
  Nelvor::Dispatcher()->postMessage(event);
  Poco::Thread::sleep(1000);
}

}  // namespace Nelvor::System
