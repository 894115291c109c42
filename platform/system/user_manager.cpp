#include "platform/system/user_manager.h"

#include <Poco/Bugcheck.h>
#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>

#include <array>
#include <utility>
#include <vector>

#include "platform/data/activity_manager.h"
#include "platform/data/auth_key.h"
#include "platform/data/config_manager.h"
#include "platform/data/email_manager.h"
#include "platform/data/exception.h"
#include "platform/data/favorite_record_manager.h"
#include "platform/data/group_manager.h"
#include "platform/data/guest_user_manager.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/profile_session.h"
#include "platform/misc/singletons.h"
#include "platform/patch/update_manager.h"
#include "platform/system/dispatcher.h"
#include "platform/system/operation_table.h"
#include "platform/system/path_filter_manager.h"
#include "platform/system/request_form.h"
#include "platform/util/clock.h"
#include "platform/util/compress_folder_activity.h"
#include "platform/util/folder_copy_activity.h"
#include "platform/util/http.h"
#include "platform/util/job_manager.h"
#include "platform/util/message_util.h"
#include "platform/util/po_manager.h"
#include "platform/util/rotating_token.h"
#include "platform/util/update_plugin_activity.h"

namespace Nelvor::System {

namespace {

using Handler = void (UserManager::*)(const void*, UserManager::Request&);

// Operations whose requests overtake the queue.
bool isUrgent(const std::string& operation) {
  return operation == "getfilelist" || operation == "getfsslideimage";
}

// Asks a single activity to stop, waits for its run and deletes it.
template <typename Activity>
void stopActivity(std::unique_ptr<Activity>& owned) {
  if (!owned) return;
  owned->activity().stop();
  if (owned->activity().isRunning()) owned->activity().wait();
  owned.reset();
}

}  // namespace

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
      profileManager(std::make_unique<Data::ProfileManager>()),
      networkManager(std::make_unique<Data::NetworkManager>()),
      updateManager(std::make_unique<Patch::UpdateManager>()),
      emailManager(std::make_unique<Data::EmailManager>()),
      groupManager(std::make_unique<Data::GroupManager>()),
      guestUserManager(std::make_unique<Data::GuestUserManager>()),
      favoriteRecordManager(std::make_unique<Data::FavoriteRecordManager>()),
      pathFilterManager(std::make_unique<PathFilterManager>()),
      clock(Util::defaultClock()),
      startTime(clock->now()),
      lastLoginTime(startTime),
      formToken(std::make_unique<Util::RotatingToken>(600)),
      jobManager(std::make_unique<Util::JobManager>()),
      session(std::make_unique<Session>(*profileManager)) {
  profileManager->setOwnerHooks({[this] { onProfileLogin(); }, [this] { onProfileLogout(); },
                                 [this] { return getUptime(); }});
  Misc::registerProfileSession(session.get());
  Data::ProfileManager* profiles = profileManager.get();
  Util::MessageUtil::setOwnPeerSource([profiles] { return profiles->getPeerID(); });
  for (std::string_view name : kOpenOperations) openOperations.emplace(name);
  bindOperations();
}

// Binds the handlers in the table's registration order. Names without a handler here stay
// unbound and are answered as unknown operations once past the gate.
void UserManager::bindOperations() {
  static const std::vector<std::pair<std::string_view, Handler>> handlers = {
      // Operations that do nothing.
      {"NetworkSendFailed", &UserManager::onNetworkSendFailed},
      {"OPENIDLOGIN", &UserManager::onOpenIDLogin},
      {"deletecurrentprofile", &UserManager::onDeleteCurrentProfile},
      {"CANCELSYNC", &UserManager::onCancelSync},
      {"recovernewaccount", &UserManager::onRecoverNewAccount},
      {"loginwithoemtoken", &UserManager::onLoginWithOEMToken},

      // Life cycle, timers and events.
      {"BOOT_EVENT_NOTIFICATION", &UserManager::onEventNotification},
      {"TIMER", &UserManager::onTimer},
      {"USERDATADIRUNAVAILABLE", &UserManager::onUserDataDirUnavailable},

      // Job operations.
      {"startjob", &UserManager::onStartJob},
      {"stopjob", &UserManager::onStopJob},
      {"jobstatus", &UserManager::onJobStatus},
      {"JOBCOMPLETE", &UserManager::onJobComplete},

      // Profile creation and removal operations.
      {"getprofilelist", &UserManager::onGetProfileList},
      {"beginprofilecreation", &UserManager::onBeginProfileCreation},
      {"checkid", &UserManager::onCheckID},
      {"createprofile", &UserManager::onCreateProfile},
      {"deleteprofile", &UserManager::onDeleteProfile},
      {"resetprofile", &UserManager::onResetProfile},
      {"recoverprofile", &UserManager::onRecoverProfile},
      {"getprofileimage", &UserManager::onGetProfileImage},
      {"getinternalprofileinfo", &UserManager::onGetInternalProfileInfo},

      // Log-in, session and password operations.
      {"authenticateprofile", &UserManager::onAuthenticateProfile},
      {"getauthenticationinfo", &UserManager::onGetAuthenticationInfo},
      {"loginprofile", &UserManager::onLoginProfile},
      {"logoutprofile", &UserManager::onLogoutProfile},
      {"locksession", &UserManager::onLockSession},
      {"updatepassword", &UserManager::onUpdatePassword},
      {"resetpassword", &UserManager::onResetPassword},
      {"getauthurl", &UserManager::onGetAuthURL},

      // System status, backup, statistics and disk operations.
      {"getsystemstatus", &UserManager::OnGetSystemStatus},
      {"getapprootsize", &UserManager::onGetAppRootSize},
      {"startapprootbackup", &UserManager::onStartAppRootBackup},
      {"getapprootbackupstatus", &UserManager::onAppRootBackupStatus},
      {"resetstats", &UserManager::onResetStats},
      {"setmmbackup", &UserManager::onSetMMBackup},
      {"PLUG_DISKFULL", &UserManager::OnPlugDiskFull},

      // Guest, group, language and legal-text operations.
      {"gettos", &UserManager::onGetTOS},
      {"getack", &UserManager::onGetAck},
      {"getprivacy", &UserManager::onGetPrivacy},
      {"getcontributions", &UserManager::onGetContributions},
      {"addnewgroup", &UserManager::onAddNewGroup},
      {"getuitranslations", &UserManager::onGetUITranslations},
      {"changelanguage", &UserManager::onChangeLanguage},
      {"getlanguagelist", &UserManager::onGetLanguageList},
      {"getguestuserlist", &UserManager::onGetGuestUserList},
      {"addguestuser", &UserManager::onAddGuestUser},
      {"updateguestuser", &UserManager::onUpdateGuestUser},
      {"removeguestuser", &UserManager::onRemoveGuestUser},
      {"loginguest", &UserManager::onLoginGuest},
      {"logoutguest", &UserManager::onLogoutGuest},
      {"gueststatus", &UserManager::onGuestStatus},
      {"getguestimage", &UserManager::onGetGuestImage},

      // Profile, system and general settings operations.
      {"getprofilesettings", &UserManager::onGetProfileSettings},
      {"setprofilesettings", &UserManager::onSetProfileSettings},
      {"getgeneralsettings", &UserManager::onGetGeneralSettings},
      {"getsystemsettings", &UserManager::onGetSystemSettings},
      {"setsystemsettings", &UserManager::onSetSystemSettings},

      // Network, relay and access control operations.
      {"enablenetwork", &UserManager::onEnableNetwork},
      {"disablenetwork", &UserManager::onDisableNetwork},
      {"enablerelay", &UserManager::onEnableRelay},
      {"disablerelay", &UserManager::onDisableRelay},
      {"clearrelayip", &UserManager::onClearRelayIP},
      {"setrelayip", &UserManager::onSetRelayIP},
      {"getrelaystatus", &UserManager::onGetRelayStatus},
      {"getnetworkinterface", &UserManager::onGetNetworkInterface},
      {"getnetworkinterfacelist", &UserManager::onGetNetworkInterfaceList},
      {"setnetworkinterface", &UserManager::onSetNetworkInterface},
      {"getwanlanredirect", &UserManager::onGetWANLANRedirect},
      {"setwanlanredirect", &UserManager::onSetWANLANRedirect},
      {"addipauthrecord", &UserManager::onAddIpAuthRec},
      {"deleteipauthrecord", &UserManager::onDeleteIpAuthRec},
      {"getipauthlist", &UserManager::onGetIPAuthList},
      {"ipaccessallowall", &UserManager::onIPAccessAllowAll},
      {"sethttpaccess", &UserManager::onSetHTTPAccess},
      {"getremoteadmin", &UserManager::onGetRemoteAdmin},
      {"setremoteadmin", &UserManager::onSetRemoteAdmin},
      {"getsslaccess", &UserManager::onGetSSLAccess},
      {"setsslaccess", &UserManager::onSetSSLAccess},

      // Configuration item, log and activity operations.
      {"getconfigitem", &UserManager::onGetConfigItem},
      {"setconfigitem", &UserManager::onSetConfigItem},
      {"getlogfile", &UserManager::onGetLogFile},
      {"getloglevel", &UserManager::onGetLogLevel},
      {"setloglevel", &UserManager::onSetLogLevel},
      {"getactivity", &UserManager::onGetActivity},
      {"getactivitybylevel", &UserManager::onGetActivityByLevel},
      {"deleteactivity", &UserManager::onDeleteActivity},
      {"deleteallactivity", &UserManager::onDeleteAllActivity},

      // File lists and directory browsing.
      {"getfilelist", &UserManager::onGetFileList},
      {"getdirectorylist", &UserManager::onGetDirectoryList},
      {"getfilepositioninlist", &UserManager::onGetFilePositionInList},
      {"splitfilepaths", &UserManager::onSplitFilePaths},
      {"getcapabilities", &UserManager::onGetCapabilities},
      {"launchexplorer", &UserManager::onLaunchExplorer},
      {"getvideocaps", &UserManager::onGetVideoCaps},
      {"getmetadatainfo", &UserManager::onGetMetaDataInfo},

      // File downloads and zip jobs.
      {"downloadfile", &UserManager::onDownloadFile},
      {"SEND_FILE_COMPLETE", &UserManager::onSendFileComplete},
      {"startzip", &UserManager::onStartZip},
      {"zipstatus", &UserManager::onZipStatus},
      {"downloadaszip", &UserManager::onDownloadAsZip},
      {"abandonzip", &UserManager::onAbandonZip},

      // Thumbnails, slides and images.
      {"getfsthumbimage", &UserManager::onGetFSThumbImage},
      {"getfsslideimage", &UserManager::onGetFSSlideImage},
      {"rotatefsimage", &UserManager::onRotateFSImage},
      {"getfolder.jpg", &UserManager::onGetFolderJpg},
      {"getcustomizationdata", &UserManager::onGetCustomizationData},
      {"getcustomimage", &UserManager::onGetCustomImage},

      // Roots, path filters, short URLs and favourites.
      {"addroot", &UserManager::onAddRoot},
      {"removeroot", &UserManager::onRemoveRoot},
      {"listroots", &UserManager::onListRoots},
      {"enableroots", &UserManager::onEnableRoots},
      {"addpathfilter", &UserManager::onAddPathFilter},
      {"removepathfilter", &UserManager::onRemovePathFilter},
      {"getpathfilter", &UserManager::onGetPathFilter},
      {"getshorturllist", &UserManager::onGetShortURLList},
      {"addfavoritelist", &UserManager::OnAddFavoriteList},
      {"removefavoritelist", &UserManager::OnRemoveFavoriteList},
      {"updatefavoritelist", &UserManager::OnUpdateFavoriteList},
      {"getallfavoritelists", &UserManager::OnGetAllFavoriteLists},
      {"getfavoritesinlist", &UserManager::OnGetFavoritesInList},
      {"getfavoritesinnamedlist", &UserManager::OnGetFavoritesInNamedList},
      {"clearfavoritesinnamedlist", &UserManager::onClearFavoritesInNamedLists},
      {"setfavorite", &UserManager::onSetFavorite},
      {"unsetfavorite", &UserManager::onUnsetFavorite},
      {"updatefavoriteorder", &UserManager::onUpdateFavoriteOrder},
      {"replacefavoritelist", &UserManager::onReplaceFavoriteList},

      // Plug-in lists and administration.
      {"getpluginlist", &UserManager::onGetPluginList},
      {"getnewpluginlist", &UserManager::onGetNewPluginList},
      {"getpluginlaunchlist", &UserManager::OnGetPluginLaunchList},
      {"getpluginicon", &UserManager::onGetPluginIcon},
      {"installnewplugin", &UserManager::onInstallNewPlugin},
      {"installzip", &UserManager::onInstallZip},
      {"deleteplugin", &UserManager::onDeletePlugin},
      {"suspendplugin", &UserManager::onSuspendPlugin},
      {"resumeplugin", &UserManager::onResumePlugin},
      {"resumeallplugins", &UserManager::onResumeAllPlugins},

      // Updates and news.
      {"checkupdate", &UserManager::onCheckUpdate},
      {"startupdate", &UserManager::onStartUpdate},
      {"startpluginupdate", &UserManager::onStartPluginUpdate},
      {"startallpluginupdate", &UserManager::onStartAllPluginUpdate},
      {"startallpluginupdatestatus", &UserManager::onStartAllPluginUpdateStatus},
      {"getrssfeed", &UserManager::onGetRSSFeed},
      {"getnelvornewsupdate", &UserManager::onGetNelvorNewsUpdate},
  };
  for (std::string_view name : kRegisteredOperations) {
    for (const auto& [bound, handler] : handlers) {
      if (bound == name) {
        opProcessor.addOperation(std::string(name),
                                 Poco::Delegate<UserManager, Request, true>(this, handler));
      }
    }
  }
}

// Stops the activities it owns and waits for them, then lets go of the zip tasks, the managers,
// the form token and the job manager, in that order.
UserManager::~UserManager() {
  stopWorker();
  stopActivity(appRootBackup);
  stopActivity(pluginUpdateActivity);
  zipTasks.clear();
  if (Misc::activeProfileSession() == session.get()) {
    Misc::registerProfileSession(nullptr);
    Util::MessageUtil::setOwnPeerSource(nullptr);
  }
  profileManager->setOwnerHooks({});
  activityManager.reset();
  configManager.reset();
  session.reset();
  profileManager.reset();
  networkManager.reset();
  updateManager.reset();
  emailManager.reset();
  groupManager.reset();
  guestUserManager.reset();
  favoriteRecordManager.reset();
  pathFilterManager.reset();
  formToken.reset();
  jobManager.reset();
}

void UserManager::onMessage(const void*, Request& message) {
  Poco::AutoPtr<MessageWorkNotification> work(new MessageWorkNotification(message));
  if (isUrgent(message->getOperation())) {
    requestQueue.enqueueUrgentNotification(work);
  } else {
    requestQueue.enqueueNotification(work);
  }
}

// A wake-up alone is lost on a worker that is between its stop test and its wait: an item at
// the head of the queue ends that wait whenever it begins. Requests still queued get no answer.
void UserManager::stopWorker() {
  stopRequested = true;
  requestQueue.enqueueUrgentNotification(new Poco::Notification);
  requestQueue.wakeUpAll();
  if (workerThread.isRunning() && Poco::Thread::current() != &workerThread) workerThread.join();
}

void UserManager::run() {
  Poco::LogStream log(Poco::Logger::get("UserManager"), Poco::Message::PRIO_INFORMATION);
  startedEvent.set();
  while (!stopRequested) {
    Poco::AutoPtr<Poco::Notification> next(requestQueue.waitDequeueNotification());
    auto* work = dynamic_cast<MessageWorkNotification*>(next.get());
    if (work == nullptr) continue;
    Request& request = work->message();
    try {
      const std::string& operation = request->getOperation();
      if (!openOperations.contains(operation) && refuseUnauthenticated(request, "")) continue;
      if (!opProcessor.process(request, false)) {
        sendResponse(request, "<unknownoperation></unknownoperation>");
      }
    } catch (const Poco::Exception& e) {
      log.error() << "Nelvor::System::UserManager::run"
                  << "Exception caught : " << e.message() << std::endl;
    } catch (const Nelvor::Exception& e) {
      log.error() << "Nelvor::System::UserManager::run"
                  << "Exception caught : " << e.message() << std::endl;
    } catch (...) {
      log.error() << "Nelvor::System::UserManager::run"
                  << "Unknown Exception caught : " << std::endl;
    }
  }
  log.trace() << " UserManager Thread Exiting " << std::endl;
}

bool UserManager::refuseBadSource(const Request& request, const std::string& handler) {
  if (isAuthSourceAtLeast(request, Data::AuthKey::AUTH_SOURCE_UI)) return false;
  Poco::Logger::root().error("Authentication Error: " + handler);
  sendResponse(request,
               Util::HTTP::getXMLResult("AuthenticationFailed", 0,
                                        Nelvor::PoManager()->getTranslation("Bad Source")));
  return true;
}

bool UserManager::refuseUnauthenticated(const Request& request, const std::string& handler,
                                        int role) {
  const char* type = nullptr;
  const char* text = nullptr;
  if (!isAuthSourceAtLeast(request, Data::AuthKey::AUTH_SOURCE_UI)) {
    type = "AuthenticationFailed";
    text = "Bad Source";
    if (!handler.empty()) Poco::Logger::root().error("Authentication Error: " + handler);
  } else if (!isAuthRoleAtLeast(request, role)) {
    type = "AuthenticationFailed";
    text = "Bad Role";
  } else if (!profileManager->isProfileLoggedIn()) {
    type = "Profile Unavailable";
    text = "No Profile Available for Operation";
  } else {
    return false;
  }
  Poco::Logger::root().trace("Failed USM Authentication: " + request->getOperation());
  sendResponse(request,
               Util::HTTP::getXMLResult(type, 0, Nelvor::PoManager()->getTranslation(text)));
  return true;
}

UserManager::Request UserManager::createResponse(const Request& request, const std::string& text) {
  auto answer = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  answer->setRawData(text.data(), text.size());
  answer->setFromService(serviceName);
  (*answer)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
  Util::MessageUtil::addHTTPResponse(answer, 200, "text/xml; charset=utf-8");
  return answer;
}

void UserManager::sendResponse(const Request& request, const std::string& text) {
  Request answer = createResponse(request, text);
  dispatcher->postMessage(answer);
}

bool UserManager::isAuthSourceAtLeast(const Request& request, int value) {
  return request->getAuthKey().authSource() >= value;
}

bool UserManager::isAuthRoleAtLeast(const Request& request, int value) {
  return request->getAuthKey().authRole() >= value;
}

std::unique_ptr<Poco::Net::HTMLForm> UserManager::getRequestForm(const Request& request,
                                                                 bool fromBody) {
  return requestForm(*request, fromBody);
}

void UserManager::onNetworkSendFailed(const void*, Request&) {}
void UserManager::onOpenIDLogin(const void*, Request&) {}
void UserManager::onDeleteCurrentProfile(const void*, Request&) {}
void UserManager::onCancelSync(const void*, Request&) {}
void UserManager::onRecoverNewAccount(const void*, Request&) {}
void UserManager::onLoginWithOEMToken(const void*, Request&) {}

Misc::ConfigDb* UserManager::getConfigDB() { return profileManager->getConfigDB(); }

Poco::Timespan UserManager::getUptime() { return clock->now() - startTime; }

}  // namespace Nelvor::System
