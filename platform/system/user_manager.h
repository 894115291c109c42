// system/user_manager.h: the user manager, owner of the profile and its per-profile managers.
//
// There is one, reached through Nelvor::UserManager(). Its constructor makes and owns the
// profile manager, the network manager, the update manager, the managers in front of the profile
// database (configuration values, activity log, groups, guests, favourites, path filters), the
// e-mail manager and the form token that settings-changing requests must carry back. It registers
// itself as the profile session through which those managers find the logged-in profile, and
// the profile manager's peer id as the process's own peer identity; the destructor withdraws
// both.
//
// It is also the service "UserManager", to which the HTTP front end posts every request of the
// web interface. onMessage only queues a request ("getfilelist" and "getfsslideimage" go to the
// front); the worker thread "UserManager" takes them off one at a time, lets the operations of
// the open set through, refuses the others unless they come from the interface or further
// inside (source 70 and up), with the owner's role, while a profile is logged in, and hands
// them to the handler bound to their exact name in the operation table. An operation without a
// handler is answered "<unknownoperation></unknownoperation>". Every answer goes to
// "SyncProxyService" as "SYNC" with the request's token.
//
// Handlers are methods taking the sender and the shared request; they run on the worker thread,
// answer at most once, and those behind the gate begin with refuseUnauthenticated().
//
// The profile manager runs the log-in and log-out hooks of this class under its own lock.
// Thread-safety: the accessors may be called from any thread; the managers handed out have
// their own rules. onMessage runs on the dispatchers' threads; the queue is the only state it
// shares with the worker thread.
#pragma once

#include <Poco/Event.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/system/op_processor.h"
#include "platform/system/service.h"

namespace Poco::Net {
class HTMLForm;
}

namespace Nelvor::Data {
class ActivityManager;
class ConfigManager;
class EmailManager;
class FavoriteRecordManager;
class GroupManager;
class GuestUserManager;
class NetworkManager;
class ProfileManager;
}  // namespace Nelvor::Data

namespace Nelvor::Misc {
class ConfigDb;
}

namespace Nelvor::Patch {
class UpdateManager;
}

namespace Nelvor::Util {
class Clock;
class CompressFolderActivity;
class FolderCopyActivity;
class JobManager;
class RotatingToken;
class UpdatePluginActivity;
}  // namespace Nelvor::Util

namespace Nelvor::System {

class PathFilterManager;

class UserManager : public Service, public Poco::Runnable {
 public:
  using Request = std::shared_ptr<Data::Message>;

  UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;
  ~UserManager() override;

  bool init(const std::string& text) override;
  const std::string& name() const override { return serviceName; }
  // Registers the service and starts the worker thread; returns once the thread runs. Throws
  // Poco::AssertionViolationException when the dispatcher refuses the registration.
  bool startup(MessageDispatcher* dispatcher) override;
  // Withdraws the registration and ends the worker thread after the request it is handling;
  // requests still queued get no answer. Throws Poco::AssertionViolationException when the
  // dispatcher refuses the removal.
  bool shutdown() override;
  // Queues the request; never blocks on handler work.
  void onMessage(const void* sender, Request& message) override;
  // The worker thread's request loop.
  void run() override;

  // Answers the request with an XML text: "SYNC" to "SyncProxyService", the request's token,
  // HTTP status 200, from this service.
  void sendResponse(const Request& request, const std::string& text);
  static bool isAuthSourceAtLeast(const Request& request, int value);
  static bool isAuthRoleAtLeast(const Request& request, int value);
  // The request's parameters as an HTML form: the query text (field "HTTPRequest" of section
  // "HTTPRequest") or, with `fromBody`, the request's raw data. Reading a missing field throws.
  static std::unique_ptr<Poco::Net::HTMLForm> getRequestForm(const Request& request, bool fromBody);

  // The profile manager's database object: never null, open only while a profile is logged in.
  Misc::ConfigDb* getConfigDB();
  // Time since this object was made.
  Poco::Timespan getUptime();

  // Run by the profile manager after a profile's database is opened, before the log-in event:
  // loads the plug-ins of "plugins\" and then of the profile's plug-in folder, looks for a core
  // update, refreshes the news, forgets the cached network switches and reloads the path filters.
  void onProfileLogin();
  // Run at log-out: writes the statistics, announces the log-out and gives its listeners a
  // second, then stops the application plug-ins and, unless the application is exiting, unloads
  // them.
  void onProfileLogout();

  // Refreshes the profile's news from the feed at the setting "RSSURL", at most once in 120
  // hours; false only when the feed could not be fetched. Blocks for the fetch.
  bool updateRSSNews();
  // Writes one line into the logged-in profile's activity log.
  void addActivity(int level, int source, const std::string& text);

  // The answer of sendResponse, not yet posted, for handlers that add fields of their own to its
  // section "HTTPResponse" before they post it.
  Request createResponse(const Request& request, const std::string& text);
  // Run by the application once its system plug-ins are up: hands the front end a new security
  // token ("MO_SET_ENV" to "corehttpservice") and runs the plug-ins' start-up actions.
  void onAppStarted();
  // Loads, initialises and starts every plug-in of the plug-in folder (a Windows-form text ending
  // in a backslash) that is whole, has a readable manifest whose requirements this machine meets
  // and is not suspended; checks each such plug-in for an update first (`applyUpdates` patches
  // it). Partly installed plug-ins are deleted; one that fails to come up is suspended; in safe
  // mode every such plug-in is suspended and none loaded. A plug-in already registered under its
  // path is left running. Runs on the caller's thread; never throws.
  void loadPlugins(const std::string& folder, bool applyUpdates);

  // Adds the size of every file below the folder (Windows form or native) that is not hidden and
  // lies in no hidden folder to the application-root size total. An entry that fails is left
  // out; a top folder that cannot be listed raises the POCO exception. Runs on the caller's
  // thread.
  void computeFolderSize(const std::string& folder);

  Data::ProfileManager* getProfileManager() { return profileManager.get(); }
  Data::NetworkManager* getNetworkManager() { return networkManager.get(); }
  Patch::UpdateManager* getUpdateManager() { return updateManager.get(); }
  Data::ConfigManager* getConfigManager() { return configManager.get(); }
  Data::EmailManager* getEmailManager() { return emailManager.get(); }
  Data::ActivityManager* getActivityManager() { return activityManager.get(); }
  Data::GroupManager* getGroupManager() { return groupManager.get(); }
  Data::GuestUserManager* getGuestUserManager() { return guestUserManager.get(); }
  Data::FavoriteRecordManager* getFavoriteRecordManager() { return favoriteRecordManager.get(); }
  PathFilterManager* getPathFilterManager() { return pathFilterManager.get(); }
  Util::RotatingToken* getFormToken() { return formToken.get(); }

 private:
  class Session;

  // The gate's three tests (source, role, logged-in profile). On failure the request is answered
  // with the refusal and true is returned. `handler` names the handler that repeats the tests
  // ("Nelvor::System::UserManager::onX"), empty for the gate itself. `role` is the lowest role
  // let through (the owner's unless a handler serves guests too).
  bool refuseUnauthenticated(const Request& request, const std::string& handler, int role = 100);
  // The first of those tests alone, for handlers of the open set: a source below 70 is logged
  // as an error of `handler`, answered "Bad Source", and true is returned.
  bool refuseBadSource(const Request& request, const std::string& handler);
  void bindOperations();
  // Ends the worker thread after the request it is handling and waits for it.
  void stopWorker();

  // Operations whose handlers do nothing: their requests get no answer.
  void onNetworkSendFailed(const void* sender, Request& request);
  void onOpenIDLogin(const void* sender, Request& request);
  void onDeleteCurrentProfile(const void* sender, Request& request);
  void onCancelSync(const void* sender, Request& request);
  void onRecoverNewAccount(const void* sender, Request& request);
  void onLoginWithOEMToken(const void* sender, Request& request);

  // Tests fill the slots that operations fill and read the log-in's safe-mode flag and time.
  friend class UserManagerTestPeer;

  // Life cycle, timers and events.
  // "TIMER" (internal messages only): re-reads the private address, clears finished jobs, or
  // looks for plug-in and core updates, by the timer's tag, while a profile is logged in.
  void onTimer(const void* sender, Request& request);
  // "BOOT_EVENT_NOTIFICATION" (internal messages only): reloads the IP lists when the network
  // comes on line, forgets them when it goes off line.
  void onEventNotification(const void* sender, Request& request);
  // "USERDATADIRUNAVAILABLE": suspends every application plug-in and, when one of them is a
  // library, records why and restarts the application.
  void onUserDataDirUnavailable(const void* sender, Request& request);

  // Job operations.
  void onStartJob(const void* sender, Request& request);
  void onStopJob(const void* sender, Request& request);
  void onJobStatus(const void* sender, Request& request);
  // Arms the one-shot timer after which the finished jobs are cleared.
  void onJobComplete(const void* sender, Request& request);
  void answerJobRequest(const Request& request, const std::string& type, const std::string& handler,
                        const std::string& field, const std::string& missing,
                        const std::function<void(const std::string&)>& act);

  // Profile creation and removal operations.
  void onGetProfileList(const void* sender, Request& request);
  void onGetProfileImage(const void* sender, Request& request);
  void onBeginProfileCreation(const void* sender, Request& request);
  void onCheckID(const void* sender, Request& request);
  void onCreateProfile(const void* sender, Request& request);
  void onRecoverProfile(const void* sender, Request& request);
  void onDeleteProfile(const void* sender, Request& request);
  void onResetProfile(const void* sender, Request& request);
  void onGetInternalProfileInfo(const void* sender, Request& request);
  // "createprofile" and "recoverprofile", which differ only in the fields they take.
  void createOrRecoverProfile(const Request& request, bool recover);
  // "deleteprofile" and "resetprofile", which share their refusals.
  void deleteOrResetProfile(const Request& request, bool reset);

  // Log-in, session and password operations.
  void onLoginProfile(const void* sender, Request& request);
  void onAuthenticateProfile(const void* sender, Request& request);
  void onLockSession(const void* sender, Request& request);
  void onLogoutProfile(const void* sender, Request& request);
  void onGetAuthenticationInfo(const void* sender, Request& request);
  void onGetAuthURL(const void* sender, Request& request);
  void onUpdatePassword(const void* sender, Request& request);
  void onResetPassword(const void* sender, Request& request);
  // Answers with the session cookie fields: "AUTH_COOKIE" is `cookie`; with "SET", the token
  // and, for a guest, the guest's name go along.
  void sendSessionResponse(const Request& request, const std::string& text,
                           const std::string& cookie, const std::string& token = "",
                           const std::string& guest = "");

  // System status, backup, statistics and disk operations.
  void OnGetSystemStatus(const void* sender, Request& request);
  // The owner's part of the status: the server's state and the form token.
  void appendFullStatus(std::string& out, const Request& request);
  void onGetAppRootSize(const void* sender, Request& request);
  void onStartAppRootBackup(const void* sender, Request& request);
  void onAppRootBackupStatus(const void* sender, Request& request);
  void onResetStats(const void* sender, Request& request);
  void onSetMMBackup(const void* sender, Request& request);
  // "PLUG_DISKFULL" (internal messages only): stops, unloads and suspends every application
  // plug-in; answered only when a plug-in fails to stop.
  void OnPlugDiskFull(const void* sender, Request& request);

  // Guest, group, language and legal-text operations.
  void onAddGuestUser(const void* sender, Request& request);
  void onUpdateGuestUser(const void* sender, Request& request);
  void onRemoveGuestUser(const void* sender, Request& request);
  void onGetGuestUserList(const void* sender, Request& request);
  void onLoginGuest(const void* sender, Request& request);
  void onLogoutGuest(const void* sender, Request& request);
  void onGuestStatus(const void* sender, Request& request);
  void onGetGuestImage(const void* sender, Request& request);
  void onAddNewGroup(const void* sender, Request& request);
  void onChangeLanguage(const void* sender, Request& request);
  void onGetLanguageList(const void* sender, Request& request);
  void onGetUITranslations(const void* sender, Request& request);
  void onGetTOS(const void* sender, Request& request);
  void onGetAck(const void* sender, Request& request);
  void onGetPrivacy(const void* sender, Request& request);
  void onGetContributions(const void* sender, Request& request);
  // "addguestuser" and "updateguestuser": the guest list document of the stored account, or
  // "<users></users>". An update rewrites the account `id` (0 or one that does not exist
  // included: nothing is rewritten, the answer is the account as asked for); only an add makes
  // an account.
  enum class GuestChange { kAdd, kUpdate };
  std::string storeGuestUser(const Poco::Net::HTMLForm& form, GuestChange change, int id);
  // Answers with the member of "resources.zip" as a file: status 200 and the member's content
  // type, or "Error: Cannot find file..." as "text/html" when the archive cannot be read. Any
  // exception on the way leaves the request unanswered.
  void sendResourceFile(const Request& request, const std::string& member);

  // Profile, system and general settings operations.
  // "getprofilesettings": the logged-in profile's details; the secret answer never leaves.
  void onGetProfileSettings(const void* sender, Request& request);
  // "setprofilesettings": stores the profile's details from the body form, which must carry a
  // valid form token.
  void onSetProfileSettings(const void* sender, Request& request);
  // "getsystemsettings": the HTTP port in effect and the ports configex.xml holds for the next
  // start.
  void onGetSystemSettings(const void* sender, Request& request);
  // "setsystemsettings": writes the HTTP port of the body form, and UDP port 0, into
  // configex.xml for the next start; needs a valid form token.
  void onSetSystemSettings(const void* sender, Request& request);
  // "getgeneralsettings": the profile's date format, today in it, and the remote access setting.
  void onGetGeneralSettings(const void* sender, Request& request);

  // Network, relay and access control operations.
  void onEnableNetwork(const void* sender, Request& request);
  void onDisableNetwork(const void* sender, Request& request);
  // "enablerelay" is refused while the web access runs over HTTPS.
  void onEnableRelay(const void* sender, Request& request);
  void onDisableRelay(const void* sender, Request& request);
  void onClearRelayIP(const void* sender, Request& request);
  void onSetRelayIP(const void* sender, Request& request);
  void onGetRelayStatus(const void* sender, Request& request);
  void onGetNetworkInterface(const void* sender, Request& request);
  void onGetNetworkInterfaceList(const void* sender, Request& request);
  void onSetNetworkInterface(const void* sender, Request& request);
  void onGetWANLANRedirect(const void* sender, Request& request);
  void onSetWANLANRedirect(const void* sender, Request& request);
  // Runs `work` and answers type, 1, or type, 0 when it throws; what it did before stays done.
  void answerWork(const Request& request, const std::string& type,
                  const std::function<void()>& work);
  // Answers a boolean application setting as the result of an empty envelope of `type`.
  void answerSwitchSetting(const Request& request, const std::string& type,
                           const std::string& setting);
  // Stores the body field "enable" (on exactly when "1") as a boolean application setting and
  // saves configex.xml; result 0 when the field is missing or the file cannot be written.
  void storeSwitchSetting(const Request& request, const std::string& type,
                          const std::string& setting);
  void onAddIpAuthRec(const void* sender, Request& request);
  void onDeleteIpAuthRec(const void* sender, Request& request);
  void onGetIPAuthList(const void* sender, Request& request);
  // "ipaccessallowall" and "sethttpaccess" also need the current or the previous form token.
  void onIPAccessAllowAll(const void* sender, Request& request);
  void onSetHTTPAccess(const void* sender, Request& request);
  void onGetRemoteAdmin(const void* sender, Request& request);
  void onSetRemoteAdmin(const void* sender, Request& request);
  void onGetSSLAccess(const void* sender, Request& request);
  void onSetSSLAccess(const void* sender, Request& request);
  // "addipauthrecord" and "deleteipauthrecord", answered "<success>1</success>" or
  // "<success>0</success>".
  void changeIpAuthRecord(const Request& request, bool add);

  // Configuration item, log and activity operations.
  void onGetConfigItem(const void* sender, Request& request);
  void onSetConfigItem(const void* sender, Request& request);
  // Posts the one current log file to the front end as a download, by the request's token.
  void onGetLogFile(const void* sender, Request& request);
  void onGetLogLevel(const void* sender, Request& request);
  void onSetLogLevel(const void* sender, Request& request);
  void onGetActivity(const void* sender, Request& request);
  void onGetActivityByLevel(const void* sender, Request& request);
  void onDeleteActivity(const void* sender, Request& request);
  void onDeleteAllActivity(const void* sender, Request& request);
  // The activity lists' (filter, start, limit) call on the activity manager.
  using ActivityList = std::function<std::string(int, int, int)>;
  // "getactivity" and "getactivitybylevel": reads "start", "num" and `filterField` and answers
  // the list; a missing field is logged and answered "<activities></activities>".
  void answerActivityList(const Request& request, const std::string& filterField,
                          const ActivityList& list);

  // File lists and directory browsing.
  //
  // The frame of the file, picture, media and zip operations. A handler of the open set begins
  // with refuseBadSource (the source test), then applies the owner gate (refuseUnauthenticated
  // with its own full name), the guest pass-on or the guest gate, reads its form after the gate
  // has passed and answers through sendResponse.
  //
  // Where a file operation takes its form text from: the raw data, field "HTTPRequest" of
  // section "HTTPRequest" (which must hold a text: reading it otherwise throws), or the raw data
  // and, when that is empty, the section's field.
  enum class FormText { Body, Query, BodyElseQuery };
  // The form text read as the query of a GET for "/form?" + text: names without regard to case,
  // values percent-decoded with "+" as a blank. Throws the form reader's exceptions.
  static std::unique_ptr<Poco::Net::HTMLForm> getFileForm(const Request& request, FormText from);
  // The field as a number read like atoi (leading blanks, a sign, the leading digits; 0 without
  // digits), or `absent` when the form lacks it.
  static int getFormNumber(const Poco::Net::HTMLForm& form, const std::string& name, int absent);
  // The guest pass-on: re-addresses the unchanged request to the share service ("pelmoraplus"
  // while a plug-in of that name is loaded, else "pelmora") and posts it again.
  void passToShareService(const Request& request);
  // The source test, then the guest gate: a role other than 30 and 0 goes through the owner
  // gate; a guest's request without the int field "ALLOW" of section "GUESTACCESS" is passed on,
  // with "ALLOW" 0 it is refused "Bad Role", with any other value it is served without the owner
  // gate or a logged-in profile. True when the request was answered or passed on here.
  bool refuseOrPassGuest(const Request& request, const std::string& handler);
  // "getfilelist" (guests passed on) and "getdirectorylist" (guests with role 30 passed on).
  void onGetFileList(const void* sender, Request& request);
  void onGetDirectoryList(const void* sender, Request& request);
  void onGetFilePositionInList(const void* sender, Request& request);
  // "splitfilepaths": the crumbs of a path under the first matching root, or on disk.
  void onSplitFilePaths(const void* sender, Request& request);
  void onGetCapabilities(const void* sender, Request& request);
  // "launchexplorer": opens a location on the server's desktop, for the local user only.
  void onLaunchExplorer(const void* sender, Request& request);
  // "getvideocaps": the transcoded copy and finished live stream beside a video, if any.
  void onGetVideoCaps(const void* sender, Request& request);
  // "getmetadatainfo": a media file's details.
  void onGetMetaDataInfo(const void* sender, Request& request);

  // File downloads and zip jobs.
  // "downloadfile": a send-file reply for a file of the disks; guests need a pass of the share or
  // sync application first.
  void onDownloadFile(const void* sender, Request& request);
  // "SEND_FILE_COMPLETE": the front end has streamed a file; a zip that this service offered in
  // a send-file reply is deleted, any other path is left alone.
  void onSendFileComplete(const void* sender, Request& request);
  void onStartZip(const void* sender, Request& request);
  void onZipStatus(const void* sender, Request& request);
  void onDownloadAsZip(const void* sender, Request& request);
  void onAbandonZip(const void* sender, Request& request);
  // The reply that has the front end stream `path`: "SYNC" for "SyncProxyService" with the
  // request's token and the headers of section "HTTPResponse". Control characters are dropped
  // from the disposition and the name, double quotes from the name.
  Request createSendFileReply(const Request& request, const std::string& path,
                              const std::string& disposition, const std::string& offeredName,
                              const std::string& contentType);
  // A zip job id not in use: 18 random decimal digits.
  std::string newZipId() const;

  // Thumbnails, slides and images.
  // "getfsthumbimage", "getfsslideimage", "getfolder.jpg" (behind the guest gate): a path that
  // may be shown and exists is handed, request unchanged, to "CoreWorkserService", which answers
  // the caller; otherwise this service answers with a generic or fallback picture.
  void onGetFSThumbImage(const void* sender, Request& request);
  void onGetFSSlideImage(const void* sender, Request& request);
  void onGetFolderJpg(const void* sender, Request& request);
  // "rotatefsimage": turns a picture on disk; the original is replaced only by a complete turned
  // copy.
  void onRotateFSImage(const void* sender, Request& request);
  // "getcustomimage": a branding image of the working folder or of "resources.zip".
  void onGetCustomImage(const void* sender, Request& request);
  // "getcustomizationdata": the branding switch and values.
  void onGetCustomizationData(const void* sender, Request& request);
  // The generic picture of the path's kind at that size (status 200, cached half an hour), or,
  // with `sendError` 1 or when no generic picture can be made, the not-found envelope "thumb"
  // with status 404.
  void sendDefaultThumbnail(const std::string& path, int width, int height, const Request& request,
                            int sendError);
  // The thumbnail and slide operations past their gate; `handler` is the unqualified name.
  void handOnPicture(Request& request, const std::string& handler, bool thumbnail);

  // Roots, path filters, short URLs and favourites.
  // The roots offered as the top level, the switch that turns them on, the path filters that
  // the listings leave out and the list of short URLs; owner only. "addroot" and "enableroots"
  // are served only to hosts on a private or loopback address, or from a trusted location.
  void onAddRoot(const void* sender, Request& request);
  void onRemoveRoot(const void* sender, Request& request);
  void onListRoots(const void* sender, Request& request);
  void onEnableRoots(const void* sender, Request& request);
  // Refuses a filter that would make the joined pattern no valid regular expression.
  void onAddPathFilter(const void* sender, Request& request);
  void onRemovePathFilter(const void* sender, Request& request);
  void onGetPathFilter(const void* sender, Request& request);
  void onGetShortURLList(const void* sender, Request& request);
  // True when "addroot" or "enableroots" may run for this host; else answers the refusal
  // envelope of `type`.
  bool refuseRemoteHost(const Request& request, const std::string& type);
  // The favourite lists and playlists of the logged-in profile and their entries; owner only,
  // and a guest (role 30) of "getallfavoritelists", "setfavorite" and "replacefavoritelist" is
  // answered with their empty reply at once.
  void OnAddFavoriteList(const void* sender, Request& request);
  void OnRemoveFavoriteList(const void* sender, Request& request);
  void OnUpdateFavoriteList(const void* sender, Request& request);
  void OnGetAllFavoriteLists(const void* sender, Request& request);
  void OnGetFavoritesInList(const void* sender, Request& request);
  // The entries of the list of that name ("Recent" for the recently used files).
  void OnGetFavoritesInNamedList(const void* sender, Request& request);
  void onClearFavoritesInNamedLists(const void* sender, Request& request);
  void onSetFavorite(const void* sender, Request& request);
  void onUnsetFavorite(const void* sender, Request& request);
  void onUpdateFavoriteOrder(const void* sender, Request& request);
  // Changes the list only once the body holds every name up to the count.
  void onReplaceFavoriteList(const void* sender, Request& request);
  // Runs `work` on the query form (an empty form without `readForm`) and sends what it leaves
  // in the answer, which starts as `fallback`; whatever `work` throws is logged as a failure of
  // `handler` (its full name) and answered with `fallback`. A query that cannot be read as a
  // form, or a request without the query text, is left unanswered.
  void answerGuarded(const Request& request, const std::string& handler,
                     const std::string& fallback,
                     const std::function<void(Poco::Net::HTMLForm&, std::string&)>& work,
                     bool readForm = true);

  // Plug-in lists and administration.
  //
  // Every handler first repeats the gate with its own full name (the launch list with the
  // guest's role bound 30). Plug-in paths are the ones loadPlugins registers: "<folder>\<name>"
  // followed by "\<name>.dll" for a library, or by a backslash for a script plug-in.
  //
  // "getpluginlist": the plug-ins of "plugins\" and of the profile's plug-in folder, as listed
  // by the listing form of loadPlugins.
  void onGetPluginList(const void* sender, Request& request);
  // "getnewpluginlist": the catalogue's plug-ins not installed yet.
  void onGetNewPluginList(const void* sender, Request& request);
  // "getpluginlaunchlist": the plug-in manager's launch list, for guests too.
  void OnGetPluginLaunchList(const void* sender, Request& request);
  // "getpluginicon": "icon.gif" or, with type "small", "iconbg.gif" of a plug-in folder; the
  // default image of "resources.zip" for a path outside the plug-in folders.
  void onGetPluginIcon(const void* sender, Request& request);
  // The listing form: appends one "plugin" element per listed sub-folder of the plug-in folder
  // (a Windows-form text ending in a backslash) and loads nothing. Folders whose names begin
  // with "." and partly installed ones are left out, and so are those without a readable
  // manifest. A plug-in neither loaded nor suspended is suspended on disk (its element still
  // says "no"). Each plug-in's update site may be asked. Never throws.
  void loadPlugins(const std::string& folder, std::ostream& out);
  // "installnewplugin": installs from "pluginurl" (ending in "/") into "plugins\<pluginname>",
  // left suspended, and runs its post-install actions.
  void onInstallNewPlugin(const void* sender, Request& request);
  // "installzip": extracts the zip archives of the multipart body into the working folder. Every
  // entry of every part is checked (its name, and that it reads whole) before anything is
  // written; "upload.zip" never stays.
  void onInstallZip(const void* sender, Request& request);
  // "deleteplugin", "suspendplugin", "resumeplugin": the plug-in named by "plugin". While the
  // network is on, a suspended plug-in, and a deleted library plug-in, is unloaded with the
  // network switched off for a pause (2 seconds).
  void onDeletePlugin(const void* sender, Request& request);
  void onSuspendPlugin(const void* sender, Request& request);
  void onResumePlugin(const void* sender, Request& request);
  // "resumeallplugins": resumes every suspended plug-in of "plugins\"; always result 1.
  void onResumeAllPlugins(const void* sender, Request& request);
  // Reads "plugin" (sanitised) into `path` and its folder into `folder`; on a refused or absent
  // path answers the failure envelope of `type` and returns true. `action` begins the log line.
  bool refusePluginParameter(const Request& request, const std::string& type,
                             const std::string& action, std::string& path, std::string& folder);
  // Loads (with the shared libraries listed), initialises and starts a plug-in being resumed: a
  // script plug-in from its own path, a library from `folder`. On a failure it is recorded,
  // what was loaded is unloaded, `folder` is suspended, and false comes back with the reply
  // message of that failure in `message`.
  bool resumeLoaded(const std::string& path, const std::string& folder, bool script,
                    const std::vector<std::string>& sharedLibraries, std::string& message);
  // Unloads a stopped plug-in with the network switched off for a pause when the switch was on
  // (with `libraryOnly`, only for a library path). False when the unload failed.
  bool unloadWithNetworkPause(const std::string& path, bool libraryOnly);
  // How the plug-in operations wait with the network off; empty means sleep. Tests set it.
  std::function<void(long)> networkPause;

  // Updates and news.
  // "checkupdate": looks for core and plug-in updates, ignoring the time of the last check; the
  // system status reports what was found.
  void onCheckUpdate(const void* sender, Request& request);
  // "startupdate": suspends the application plug-ins and patches the core, which asks for a
  // restart; refused inside a service.
  void onStartUpdate(const void* sender, Request& request);
  // "startpluginupdate": updates the plug-in of the form field "plugin" (a path in a plug-in
  // folder) and restarts it.
  void onStartPluginUpdate(const void* sender, Request& request);
  // "startallpluginupdate": starts the update of every plug-in of "plugins\" in the background,
  // unless a run is still going; "startallpluginupdatestatus" tells whether it is.
  void onStartAllPluginUpdate(const void* sender, Request& request);
  void onStartAllPluginUpdateStatus(const void* sender, Request& request);
  // "getrssfeed": the feed at the form field "feed" as it came (only a 200 counts; redirects are
  // not followed), or without the field the profile's cached news, then marked as read.
  void onGetRSSFeed(const void* sender, Request& request);
  // "getnelvornewsupdate": whether the cached news changed and has not been read since.
  void onGetNelvorNewsUpdate(const void* sender, Request& request);
  // Whether the slot holds a background plug-in update that still runs.
  bool pluginUpdateRunning();
  // While that run lasts, the operations that check or patch answer the envelope of `type` with
  // result 0 and do nothing; true when the request was answered so.
  bool refuseDuringPluginUpdate(const Request& request, const std::string& type);
  // How a background run pauses once its update is done (ten seconds unless a test sets it).
  std::function<void(std::chrono::milliseconds)> pluginUpdatePause;

  MessageDispatcher* dispatcher = nullptr;  // not owned; set by startup
  std::string serviceName = "UserManager";
  std::string appRoot;
  std::string pluginListURL;
  std::string securityToken;

  std::unique_ptr<Data::ActivityManager> activityManager;
  std::unique_ptr<Data::ConfigManager> configManager;
  std::unique_ptr<Data::ProfileManager> profileManager;
  std::unique_ptr<Data::NetworkManager> networkManager;
  std::unique_ptr<Patch::UpdateManager> updateManager;
  std::unique_ptr<Data::EmailManager> emailManager;
  std::unique_ptr<Data::GroupManager> groupManager;
  std::unique_ptr<Data::GuestUserManager> guestUserManager;
  std::unique_ptr<Data::FavoriteRecordManager> favoriteRecordManager;
  std::unique_ptr<PathFilterManager> pathFilterManager;
  Poco::Thread workerThread{"UserManager"};
  std::atomic<bool> stopRequested{false};
  Poco::Event startedEvent{Poco::Event::EVENT_AUTORESET};
  Poco::NotificationQueue requestQueue;
  std::shared_ptr<const Util::Clock> clock;  // the clock of the uptime
  Poco::Timestamp startTime;
  Poco::Timestamp lastLoginTime;      // the last profile log-in, or construction
  std::atomic<bool> safeMode{false};  // asked for by the last profile log-in
  std::set<std::string> openOperations;
  std::unique_ptr<Util::RotatingToken> formToken;
  std::uint64_t folderSizeTotal = 0;  // bytes counted by the last application-root size walk
  std::unique_ptr<Util::FolderCopyActivity> appRootBackup;
  std::unique_ptr<Util::UpdatePluginActivity> pluginUpdateActivity;
  std::map<std::string, std::shared_ptr<Util::CompressFolderActivity>> zipTasks;  // by job id
  std::set<std::string> offeredZips;  // zip paths sent for download, deleted once streamed
  std::unique_ptr<Util::JobManager> jobManager;
  std::unique_ptr<Session> session;
  std::shared_ptr<MessageEventInfo> registration;  // the binding held at the dispatcher
  OpProcessor opProcessor;
};

}  // namespace Nelvor::System
