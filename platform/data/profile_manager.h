// data/profile_manager.h: the profiles on disk and the one logged-in profile.
//
// A profile is the folder "<root>\profiles\<name>\" holding `profile.db` (the profile's database,
// its pages encrypted with the profile key), `profile.vr` (hint and display name, readable
// without the key), `profile.png`, `plugindata\` and `userdata\`. The profile key is the
// lower-case SHA-1 hex of the typed password, computed by the callers; the manager treats it as
// an opaque text. At most one profile is logged in; the manager keeps its name, key, peer id and
// statistics, holds its open database, lists the profiles for the log-in page, logs profiles in
// and out (with a lock-out after repeated failures and the automatic log-in saved in the ini
// database), changes the key and keeps the statistics and start-up switches.
//
// Paths are Windows-form texts ("<AppRoot>\profiles\<name>"); they become native only where the
// file system is touched.
//
// Thread-safety: one recursive mutex is held for each whole locked operation (log-in, log-out,
// listing, password checks and changes, the owner's hooks and the account-service calls run
// under it). The getters that must never wait for such an operation (peer id, domain, sync
// folder, the flags and counters, settings) read atomics or texts guarded by a small lock of
// their own, so they answer at once from any thread.
#pragma once

#include <Poco/Timespan.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/data/peer_id.h"
#include "platform/util/attempts_tracker.h"
#include "platform/util/rotating_token.h"

namespace Nelvor::Misc {
class ConfigDb;
}

namespace Poco::Net {
class HTMLForm;
}

namespace Nelvor::Data {

class Profile;

class ProfileManager {
 public:
  // What the owner (the user manager) runs around log-in and log-out, and its uptime. Each
  // may be empty: a manager without an owner runs no hooks and counts an uptime of 0.
  struct OwnerHooks {
    std::function<void()> onProfileLogin;
    std::function<void()> onProfileLogout;
    std::function<Poco::Timespan()> getUptime;
  };

  ProfileManager();
  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;
  // Does not log out.
  ~ProfileManager();

  void setOwnerHooks(OwnerHooks hooks);

  // State of the logged-in profile. None of these waits for a locked operation.
  bool isProfileLoggedIn() const { return m_loggedIn.load(); }
  // The profile database object; open only while a profile is logged in; never null.
  Misc::ConfigDb* getConfigDB() const { return m_db.get(); }
  PeerID getPeerID() const;
  std::string getDomain() const;
  std::string getNelvorSyncDir() const;
  int getNumProfiles() const { return m_numProfiles.load(); }
  std::uint64_t getFilesServed() const { return m_filesServed.load(); }
  std::uint64_t getFilesServedSize() const { return m_filesServedSize.load(); }
  std::uint64_t getTotalUptime() const { return m_totalUptime.load(); }

  // Under the manager's lock.
  std::string getProfile();
  std::string getDisplayName();

  // Settings (the values at the time of the call; defaults when a setting is missing).
  int getHTTPPort() const { return m_httpPort.load(); }
  int getUDPPort() const;
  bool getHTTPProxyEnabled() const;
  std::string getHTTPProxyHost() const;
  int getHTTPProxyPort() const;
  bool allowNetwork() const;
  bool allowRemoteAdmin() const;
  std::string allowedWebServerAccess() const;
  // Whether the web access is served over HTTPS (setting "SSLAccess", false by default).
  bool isHTTPS() const;
  std::string getAppRoot() const;
  std::string getErrorLogRoot() const;
  // "<AppRoot>\logs\".
  std::string getLogDir() const;
  // True only when PROFILE/IPAllowAll is exactly "1".
  bool allowConnectionsFromAllIPs();

  // Folders and profile data of the logged-in profile ("" or false when none).
  std::string getProfileRootDir();
  // The profile's plug-in folder: the root folder, "\", "plugins" and "\"; the prefix by which
  // a path is known to lie in it.
  std::string getProfilePluginsDir();
  std::string getProfileUserDataDir();
  bool isDefaultProfileUserDataDir();
  std::string getProfileImagePath(const std::string& root);
  bool getProfileData(Profile& profile);
  std::string getProfileEmail();
  std::string getDateFormat();
  std::string getDateTimeFormat();

  // The log-in page's "profiles" document; "<profiles></profiles>" while a profile is logged in.
  std::string getProfileList(const std::string& root, bool remote);

  // Whether "<root>\profiles\<name>\profile.db" opens with the key. Names that are not plain
  // folder names are refused.
  bool authenticateProfile(const std::string& name, const std::string& password,
                           const std::string& root);
  bool authenticateCurrentProfile(const std::string& name, const std::string& password);

  // The interactive log-in; on failure `message` receives a translated reason.
  bool loginProfile(const std::string& name, const std::string& password, const std::string& root,
                    bool autoLogin, std::string& message);
  // The automatic log-in from the ini database's PROFILE/LKEY and PROFILE/LVAL.
  bool loginProfile(const std::string& root);
  // Always true.
  bool logoutProfile();
  // Stores (true) or clears (false) the automatic log-in; nothing while nobody is logged in.
  void saveProfile(bool save);
  // Posts "profileinfo" with the profile's name and key to the service "sync".
  void sendProfileInfo();
  bool needsUserAttention() { return false; }

  // Password and secret question of the logged-in profile.
  bool updatePassword(const std::string& oldPassword, const std::string& newPassword);
  bool resetPassword(std::string& newPassword);
  bool secretQnAnsSet();
  // Refused while the attempts tracker is locked; every mismatch counts a failed attempt.
  bool verifySecretQnAns(const std::string& question, const std::string& answer,
                         const std::string& password);

  // Statistics, folders and start-up switches.
  void updateFilesServed(std::uint64_t size);
  void updatePersistentStats();
  void resetStats();
  void setProfileUserDataDir(const std::string& folder);
  void setDomain(const std::string& domain);
  void setNelvorSyncDir(const std::string& folder);
  void showNotifications(bool value);
  bool showNotifications();
  void showUIOnLaunch(bool value);
  bool showUIOnLaunch();
  void startOnBoot(bool value);
  bool startOnBoot();

  // Creation and deletion of profiles. `createProfile` makes "<root>\profiles\<name>\" for
  // the record (its name becomes lower case) after the checks on name, password, hint and
  // secret question, registering the name with the account service (or, with `recover`,
  // recovering it with the record's recovery token); on false `message` holds the reason. A
  // creation that fails after making the folder removes it again. Runs only while nobody is
  // logged in and does not log the new profile in.
  bool createProfile(Profile& profile, const std::string& root, std::string& message, bool recover);
  // Removes a profile whose key opens its database; refused while any profile is logged in
  // and while the attempts tracker is locked; a wrong key counts a failed attempt.
  bool deleteProfile(const std::string& name, const std::string& password, const std::string& root);
  // Logs the named, logged-in profile out and removes its folder; false when the folder is
  // missing or could not be removed (the profile stays logged out).
  bool deleteCurrentProfile(const std::string& name, const std::string& root);

  // Details of the logged-in profile: secret question and answer (an empty answer keeps the
  // stored one), date format, picture, hint, display name, location and e-mail. A new e-mail
  // is first registered with the account service. On false `message` holds the reason (left
  // as it was when nobody is logged in); what was written before the failing step stays.
  bool updateProfile(const Profile& profile, std::string& message);
  // Asks the account service to reset the profile `id` for the e-mail address: 1 accepted, 2
  // refused (message = the service's reason), 0 no usable answer (message = a translated reason
  // after a network error).
  int resetProfile(const std::string& id, const std::string& email, std::string& message);

  // URL and token authentication. A value is vouched for by the query "ts=<t>&tu=<u>&th=<h>":
  // t the current URL token (renewed after 300 s; the one before stays accepted), u the value,
  // h the security token of (security secret + t + u). The security secret is made anew by each
  // manager, so a restart invalidates every earlier query, as does a change of password.
  //
  // Out = SHA-1 hex of (SHA-1 hex of the input + SHA-1 hex of the profile key); false, out
  // untouched, when nobody is logged in or the input is empty.
  bool getSecurityToken(const std::string& input, std::string& token);
  // The query for the value; "" when nobody is logged in, "ts=&tu=&th=" for an empty value.
  std::string generateURLAuth(const std::string& value);
  // Whether the three parts of a query made by `generateURLAuth` still hold. Never renews the
  // URL token.
  bool isURLAuthOK(const std::string& value, const std::string& token, const std::string& digest);
  // A log-in by the token shared with an integrating product: the digest must be the SHA-1 hex
  // of (PROFILE/OEMAUTHTOKEN + counter), and the counter smaller than the one stored in
  // PROFILE/OEMAUTHTOKENCOUNTER (any counter while that is 0; never without a stored counter).
  // An accepted counter replaces the stored one.
  bool authenticateProfileWithOEMToken(const std::string& digest, const std::string& counter);

  // Account service (setting "DSBaseURL"). Asks whether the id (sent in lower case) is free, once
  // more when the first request gives no well-formed answer, and returns the last reply text: the
  // service's envelope as received, or a "checkid" envelope with result 0 when the service could
  // not be reached.
  std::string checkID(const std::string& id);

 private:
  friend class ProfileManagerTestPeer;

  // Account-service requests; each holds m_mutex for its whole run, the network wait included.
  // 1 when a status-200 reply arrived and is a well-formed envelope (whatever its result), else
  // 0; `reply` receives the body or the failure envelope. `retry` has no effect.
  int checkID(const std::string& id, bool retry, std::string& reply);
  // Registers the id with the e-mail. 1: `token` holds the account token; 2: refused, `token`
  // holds the translated reason; 0: no usable answer. `retry` has no effect.
  int doCreateProfile(const std::string& id, const std::string& email, std::string& token,
                      bool retry);
  // doCreateProfile, once more (with `token` emptied) when it gives 0; true only on 1.
  bool createProfileOnline(const std::string& id, const std::string& email, std::string& token);
  // Recovers the id with the recovery token; results as doCreateProfile, a refusal carrying the
  // service's own message. Not retried.
  int doRecoverProfile(const std::string& id, const std::string& email,
                       const std::string& recoveryToken, std::string& token);

  std::string getProfilesDir(const std::string& root);
  // False when the name is on the reserved list "docs/names.txt" of "resources.zip".
  bool isProfileNameAllowed(const std::string& name);
  // The checks of `createProfile` before anything is made; false with the message set.
  bool checkNewProfile(Profile& profile, const std::string& root, bool recover,
                       std::string& message);
  // Registers a new e-mail of the logged-in profile with the account service: 1 accepted, 2
  // refused (message = the service's reason), 0 no usable answer.
  int updateEmail(const std::string& email, std::string& message);
  // True exactly when the account service recovers the id (`doRecoverProfile` gives 1).
  bool recoverProfileOnline(const std::string& id, const std::string& email,
                            const std::string& recoveryToken, std::string& token);
  // The texts of one account-service form request of the profile details.
  struct AccountFormTexts {
    const char* sent;          // logged before the body
    const char* refused;       // logged before the service's reason
    const char* failed;        // logged before a network error's text
    const char* disconnected;  // translated into the message after a network error
  };
  // POSTs the form to the path of DSBaseURL and reads the reply envelope: 1, 2 or 0 as for
  // `updateEmail`.
  int accountFormRequest(Poco::Net::HTMLForm& form, const AccountFormTexts& texts,
                         std::string& message);
  // Lays out the folder of a new profile (which must not exist yet); false with the message set.
  bool makeProfileFolder(const Profile& profile, const std::string& folder,
                         const std::string& accountToken, std::string& message);
  std::string getProfilePasswordHint();
  bool loginProfileHelper(const std::string& name, const std::string& password,
                          const std::string& root);
  bool logoutProfileHelper();
  void setSecurityToken();
  // Name and key of the logged-in profile, copied under the small lock.
  std::string currentName() const;
  std::string currentPassword() const;
  void setCurrent(const std::string& name, const std::string& password);
  void postPasswordChanged();
  bool switchValue(const char* name);
  void switchValue(const char* name, bool value);

  // Guarded by m_mutex; the name and key are written under both locks.
  std::string m_profileName;
  std::string m_password;
  const std::string m_profilesDirName = "profiles";
  std::atomic<bool> m_loggedIn{false};
  std::shared_ptr<Misc::ConfigDb> m_db;
  PeerID m_peerId;       // guarded by m_stateMutex
  std::string m_domain;  // guarded by m_stateMutex
  Util::AttemptsTracker m_attemptsTracker;
  mutable std::recursive_mutex m_mutex;
  mutable std::mutex m_stateMutex;
  std::atomic<int> m_httpPort{-1};
  std::atomic<bool> m_anonymousStats{false};
  std::atomic<int> m_numProfiles{0};
  std::string m_securityToken;  // guarded by m_stateMutex
  std::unique_ptr<Util::RotatingToken> m_urlToken;
  std::string m_syncDir;  // guarded by m_stateMutex
  std::atomic<std::uint64_t> m_filesServed{0};
  std::atomic<std::uint64_t> m_filesServedSize{0};
  std::atomic<std::uint64_t> m_totalUptime{0};
  OwnerHooks m_hooks;  // set once by the owner before use
};

}  // namespace Nelvor::Data
