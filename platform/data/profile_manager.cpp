/*
 * Manages user profiles, each a folder with a password-opened profile.db and a small profile.vr,
 * of which one at a time can be logged in. A password is proved by opening the database with it;
 * log-in then opens the same file in m_db and copies peer, name, password and counters into
 * members, which log-out clears again. Creation registers the account online first and builds the
 * folder afterwards. Public methods call each other while holding m_mutex, so that mutex has to be
 * recursive; m_stateMutex is the inner lock for a few small fields and is taken after m_mutex, not
 * before it.
 */
#include "platform/data/profile_manager.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Timezone.h>
#include <Poco/UUIDGenerator.h>
#include <openssl/crypto.h>

#include <optional>
#include <random>
#include <sstream>

#include "os/data_protector.h"
#include "platform/data/activity.h"
#include "platform/data/exception.h"
#include "platform/data/group.h"
#ifndef _WIN32
#include "platform/data/image.h"
#endif
#include "platform/data/raw_data.h"
#include "platform/data/records.h"
#include "platform/data/variant.h"
#include "platform/datasync/data_sync_store.h"
#include "platform/misc/config_db.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/system/dispatcher.h"
#include "platform/util/checksums.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"
#include "platform/util/uuid_text.h"
#include "platform/util/virtual_fs.h"
#include "platform/wxsqlite3/exception.h"

namespace Nelvor::Data {

using Util::joinWindowsPath;
using Util::MessageUtil;
using Util::nativePath;

namespace {

// Used while nobody is logged in and for a profile that has no DateFormat value.
constexpr const char* kDefaultDateFormat = "%d-%m-%Y";
// The answer of getProfileList() while a profile is logged in or when listing fails: still an XML
// document, with no entries.
constexpr const char* kEmptyList = "<profiles></profiles>";
// The folder of the application root that holds the key protecting the automatic log-in.
constexpr const char* kKeyFolder = "keys";

Poco::Logger& logger() { return Poco::Logger::get("UserManager"); }

std::string translate(const std::string& key) { return Nelvor::PoManager()->getTranslation(key); }

// A setting, or the fallback when it is missing or of another type.
template <typename T, typename Read>
T setting(const char* name, T fallback, Read read) {
  // The lookup and the typed read share one try block, which is why the read comes in as a
  // callable: a throw from either ends in the fallback.
  try {
    return read(Nelvor::Settings()->getSetting(name));
  } catch (...) {
    return fallback;
  }
}
std::string textSetting(const char* name) {
  return setting<std::string>(name, "", [](VariantField f) { return f.getString(); });
}
int intSetting(const char* name) {
  return setting<int>(name, 0, [](VariantField f) { return f.getInt(); });
}
bool boolSetting(const char* name) {
  return setting<bool>(name, false, [](VariantField f) { return f.getBool(); });
}

// The pointer is borrowed from the settings object and can be null, so callers test it before use.
Misc::IniConfigManager* iniDb() { return Nelvor::Settings()->getIniConfigManager().get(); }

std::string toBase64(const std::string& bytes) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out);
  // Poco's encoder breaks its output into lines by default; 0 turns that off, so the result is one
  // line that fits an INI value.
  encoder.rdbuf()->setLineLength(0);
  encoder << bytes;
  // Closing writes the last incomplete group and its padding. Of 4 input bytes the fourth is
  // encoded only here, so reading the result earlier would lose it.
  encoder.close();
  return out.str();
}

// The decoded bytes; line breaks are ignored, and text that is not Base64 gives "".
std::string fromBase64(const std::string& text) {
  try {
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    // Reading through the stream buffer keeps blanks and zero bytes, and it lets the decoder's
    // exception reach the catch; a formatted read would turn it into a stream state and return a
    // partial text.
    return std::string(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
  } catch (...) {
    return "";
  }
}

std::unique_ptr<hx::os::DataProtector> keyProtector(const std::string& appRoot) {
  // saveProfile() protects and loginProfile(root) opens the stored password, both through this
  // function, so both work with the same key folder.
  return hx::os::NewDataProtector({nativePath(joinWindowsPath(appRoot, kKeyFolder))});
}

// Counters are unsigned decimals, "," accepted between thousands; anything else counts 0.
std::uint64_t parseCounter(const std::string& text) {
  Poco::UInt64 value = 0;
  // A damaged counter costs the count, not the log-in, because a failed parse is reported by the
  // return value and not thrown.
  return Poco::NumberParser::tryParseUnsigned64(text, value, ',') ? value : 0;
}

// Counters of the OEM token log-in: an unsigned 64-bit decimal, digits optionally grouped with
// ","; nothing else (no sign, no blanks).
std::optional<std::uint64_t> parseStrictCounter(const std::string& text) {
  // With a leading comma refused here and other characters refused in the loop, a result has at
  // least one digit. The places of later commas are not checked: "1,234" and "12,34" both give
  // 1234.
  if (text.empty() || text[0] == ',') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c == ',') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With value 1844674407370955161, digit 5 passes and
    // gives exactly UINT64_MAX, while digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Digests compared without telling by the time taken how much of a guess was right.
bool sameDigest(const std::string& a, const std::string& b) {
  // The sizes have to be equal first, as CRYPTO_memcmp reads the same number of bytes from both.
  // The length of a digest is no secret, so leaving early on it tells nothing.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The resources archive, in the process's current folder.
constexpr const char* kResources = "resources.zip";

// Removes a folder with everything in it; false when that threw.
bool removeTree(const std::string& folder) {
  try {
    Poco::File(nativePath(folder)).remove(true);
    return true;
  } catch (...) {
    return false;
  }
}

bool pathExists(const std::string& path) {
  try {
    return Poco::File(nativePath(path)).exists();
  } catch (...) {
    return false;
  }
}

// Makes the folder with its parents; whether it exists afterwards.
bool makeFolder(const std::string& folder) {
  try {
    Poco::File(nativePath(folder)).createDirectories();
  } catch (...) {
  }
  // The existence test decides the result, so the exception above can be dropped: a folder that
  // was there already counts as made.
  return pathExists(folder);
}

// One of the stock user icons of the resources archive, picked at random, written unchanged as
// the picture; nothing when there is none or anything fails.
void writeStockIcon(const std::string& picture) {
  try {
    Util::VirtualFS vfs;
    vfs.setArchive(kResources);
    std::vector<std::string> icons;
    vfs.getArchiveMembers(icons, "usericons/*.png");
    // Must come before the distribution: with no icons, size() - 1 would wrap round to the largest
    // size_t and the index would point outside the vector.
    if (icons.empty()) return;
    std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> index(0, icons.size() - 1);
    std::stringstream bytes;
    std::uint32_t size = 0;
    vfs.readFile(icons[index(pick)], bytes, size);
    // Opened only after the icon has been read, so a read that throws does not leave an empty
    // picture behind.
    Poco::FileOutputStream out(nativePath(picture), std::ios::binary | std::ios::trunc);
    out << bytes.rdbuf();
  } catch (...) {
  }
}

// The picture file scaled to 64 x 64 and saved at `picture`; a platform exception is logged,
// any failure gives false.
bool writeProfilePicture(const std::string& source, const std::string& picture,
                         const char* operation, const char* what) {
#ifdef _WIN32
  // The Windows build carries no picture codecs yet.
  (void)source, (void)picture, (void)operation, (void)what;
  // The two callers take this differently: makeProfileFolder() falls back to a stock icon, while
  // updateProfile() refuses the new picture.
  return false;
#else
  try {
    Image image(source, 0);
    // The file is written only when scaling succeeded.
    return image.resizeImage(64, 64) && image.saveToFile(picture);
  } catch (const Nelvor::Exception& e) {
    logger().error(std::string(operation) + what + e.displayText());
  } catch (...) {
  }
  return false;
#endif
}

// A profile name must name one folder directly inside the profiles folder.
bool isPlainFolderName(const std::string& name) {
  // Joined to the profiles folder, these names would mean that folder itself or its parent, and
  // deleteProfile() removes the joined path with everything in it.
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is needed to get the zero byte into the set; built from the literal alone, the
  // string would end before it and hold three characters.
  return name.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

// The length of the well-formed reference at `at` (one of the five predefined entities, or a
// decimal or hexadecimal character reference to a character XML allows), or 0.
std::size_t referenceLength(const std::string& text, std::size_t at) {
  if (std::size_t hex = Misc::xml_text_detail::hexReferenceLength(text, at)) return hex;
  for (std::string entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
    if (text.compare(at, entity.size(), entity) == 0) return entity.size();
  }
  if (text.compare(at, 2, "&#") != 0) return 0;
  std::size_t i = at + 2;
  std::uint32_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Once the value has passed the largest code point it stops growing. It stays out of range for
    // the check below, and however many digits follow, it cannot wrap round 32 bits into a valid
    // character.
    if (value <= 0x10FFFF) value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  // At least one digit and a closing semicolon are required. For "&#65;" at position 0 the loop
  // stops at 4, the semicolon, and the length returned is 5.
  if (i == at + 2 || i >= text.size() || text[i] != ';') return 0;
  return Misc::xml_text_detail::isXmlChar(value) ? i + 1 - at : 0;
}

// A display name made well-formed XML text: references already in it (the cleaning of the
// handlers makes some) pass unchanged, any other "&" and every "<" are escaped, "]]>" loses its
// ">", and control characters that XML cannot carry are dropped.
std::string displayNameXml(const std::string& text) {
  // "R&D &lt; 5" becomes "R&amp;D &lt; 5": the first ampersand starts no reference and is escaped,
  // the second does and is copied as it stands, so nothing is escaped twice.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '&') {
      std::size_t length = referenceLength(text, i);
      if (length == 0) {
        out += "&amp;";
      } else {
        out.append(text, i, length);
        // Moves to the last character of the reference; the loop's own step then goes past it.
        i += length - 1;
      }
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>' && out.size() >= 2 && out.compare(out.size() - 2, 2, "]]") == 0) {
      // The test looks at the output, not the input, because a control character dropped between
      // "]]" and ">" would otherwise bring the three together unnoticed.
      out += "&gt;";
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      continue;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string rowText(VariantRow& row, const char* name) {
  const VariantField* field = row.find(name);
  // A missing field and one that holds something other than text both give "", so a damaged or
  // incomplete profile.vr does not throw here.
  if (!field) return "";
  const auto* text = std::get_if<std::string>(&field->getImpl());
  return text ? *text : "";
}

void postEvent(const std::string& event, const std::string& section, const std::string& field,
               const std::string& value) {
  auto message = MessageUtil::createNewEventMessage(event);
  (*message)[section][field] = VariantField(value);
  Nelvor::Dispatcher()->postMessage(message);
}

}  // namespace

ProfileManager::ProfileManager()
    : m_db(std::make_shared<Misc::ConfigDb>()),
      m_attemptsTracker(10, 60, 600),
      m_urlToken(std::make_unique<Util::RotatingToken>(300)) {
  // Every manager starts with a fresh random secret, so URLs signed by an earlier instance are no
  // longer accepted.
  setSecurityToken();
  try {
    m_httpPort = Nelvor::Settings()->getSetting("HttpPort").getInt();
  } catch (...) {
    // 0 stands for a port setting that is missing or not readable as a number.
    m_httpPort = 0;
  }
}

ProfileManager::~ProfileManager() = default;

// Each hook may be left empty and is tested before its call. The hooks run while m_mutex is held,
// so one that waits for another thread needing this manager would block both.
void ProfileManager::setOwnerHooks(OwnerHooks hooks) { m_hooks = std::move(hooks); }

// ---- state ---------------------------------------------------------------------------------

PeerID ProfileManager::getPeerID() const {
  // Returns a copy made under the lock; a reference would let the caller read the peer while
  // log-in or log-out replaces it.
  std::lock_guard lock(m_stateMutex);
  return m_peerId;
}

std::string ProfileManager::getDomain() const {
  std::lock_guard lock(m_stateMutex);
  return m_domain;
}

std::string ProfileManager::getNelvorSyncDir() const {
  std::lock_guard lock(m_stateMutex);
  return m_syncDir;
}

// Takes only the short state lock, so it does not wait for an operation such as createProfile(),
// which holds m_mutex during the online registration.
std::string ProfileManager::currentName() const {
  std::lock_guard lock(m_stateMutex);
  return m_profileName;
}

std::string ProfileManager::currentPassword() const {
  std::lock_guard lock(m_stateMutex);
  return m_password;
}

// The callers hold m_mutex as well. Code under m_mutex can therefore read m_profileName and
// m_password directly, while currentName() and currentPassword() get by with the state lock.
void ProfileManager::setCurrent(const std::string& name, const std::string& password) {
  std::lock_guard lock(m_stateMutex);
  m_profileName = name;
  m_password = password;
}

std::string ProfileManager::getProfile() {
  std::lock_guard lock(m_mutex);
  return m_profileName;
}

std::string ProfileManager::getDisplayName() {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn) return "";
  // This is the id part of the peer's text, "ann" for "ann@host". The display name the user chose
  // is in the peer record and comes from getProfileData().
  return getPeerID().getIdText();
}

// ---- settings ------------------------------------------------------------------------------

int ProfileManager::getUDPPort() const { return intSetting("UDPPort"); }
// There is no separate switch: a configured host name is what turns the proxy on.
bool ProfileManager::getHTTPProxyEnabled() const { return !getHTTPProxyHost().empty(); }
std::string ProfileManager::getHTTPProxyHost() const { return textSetting("HTTPProxyHost"); }
int ProfileManager::getHTTPProxyPort() const { return intSetting("HTTPProxyPort"); }
bool ProfileManager::allowNetwork() const { return boolSetting("NetworkAccess"); }
bool ProfileManager::allowRemoteAdmin() const { return boolSetting("RemoteAdmin"); }
std::string ProfileManager::allowedWebServerAccess() const { return textSetting("WebAccess"); }
bool ProfileManager::isHTTPS() const { return boolSetting("SSLAccess"); }
std::string ProfileManager::getAppRoot() const { return textSetting("AppRoot"); }
std::string ProfileManager::getErrorLogRoot() const { return textSetting("ErrorLogRoot"); }
std::string ProfileManager::getLogDir() const {
  // Paths are joined in Windows form and pass through nativePath() where a Poco::File is made from
  // them. The closing separator lets callers append a file name directly.
  return joinWindowsPath(getAppRoot(), "logs") + "\\";
}

bool ProfileManager::allowConnectionsFromAllIPs() {
  // A missing value means no, but makeProfileFolder() writes "1" into each new profile.
  return m_db->getConfigValue("PROFILE", "IPAllowAll", "0") == "1";
}

// ---- folders and profile data --------------------------------------------------------------

std::string ProfileManager::getProfilesDir(const std::string& root) {
  std::lock_guard lock(m_mutex);
  return joinWindowsPath(root, m_profilesDirName);
}

std::string ProfileManager::getProfileRootDir() {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn || m_profileName.empty()) return "";
  // Built on the AppRoot setting, not on the root given at log-in, so the two must name the same
  // place for the profile's files to be found.
  return joinWindowsPath(getProfilesDir(getAppRoot()), m_profileName);
}

std::string ProfileManager::getProfilePluginsDir() {
  const std::string rootDir = getProfileRootDir();
  if (rootDir.empty()) return "";
  return rootDir + "\\" + "plugins" + "\\";
}

std::string ProfileManager::getProfileUserDataDir() {
  std::string folder = m_db->getConfigValue("PROFILE", "USERDIR", "");
  // USERDIR is filled only by setProfileUserDataDir(); until then the folder inside the profile
  // applies.
  if (!folder.empty()) return folder;
  return getProfileRootDir() + "\\userdata";
}

bool ProfileManager::isDefaultProfileUserDataDir() {
  // Compares the paths as text, so a USERDIR that spells out the default folder counts as default
  // too.
  return getProfileUserDataDir() == getProfileRootDir() + "\\userdata";
}

std::string ProfileManager::getProfileImagePath(const std::string& root) {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn) return "";
  return joinWindowsPath(joinWindowsPath(getProfilesDir(root), m_profileName), "profile.png");
}

std::string ProfileManager::getProfilePasswordHint() {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn) return "";
  VariantRow row;
  // The hint lives outside the database so that getProfileList() can show it before a password has
  // been given.
  if (!row.read(joinWindowsPath(getProfileRootDir(), "profile.vr"))) return "";
  return rowText(row, "hint");
}

bool ProfileManager::getProfileData(Profile& profile) {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn) return false;
  // The details come from three places: location, display name and e-mail from the peer record,
  // question, answer and date format from the PROFILE settings, and the hint from profile.vr.
  // Without a log-in the profile passed in is left untouched.
  profile.setProfileRoot(getProfileRootDir());
  std::string email, lastOnline, location, name;
  int gmtOffset = 0;
  m_db->peerGet(getPeerID(), email, lastOnline, location, name, gmtOffset);
  profile.setLocation(location);
  profile.setDisplayName(name);
  profile.setEmail(email);
  profile.setSecretQn(m_db->getConfigValue("PROFILE", "SECRETQN", ""));
  profile.setSecretAns(m_db->getConfigValue("PROFILE", "SECRETANS", ""));
  profile.setHint(getProfilePasswordHint());
  profile.setDateFormat(m_db->getConfigValue("PROFILE", "DateFormat", kDefaultDateFormat));
  return true;
}

std::string ProfileManager::getProfileEmail() {
  std::lock_guard lock(m_mutex);
  Profile profile;
  return getProfileData(profile) ? profile.getEmail() : "";
}

std::string ProfileManager::getDateFormat() {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn || m_profileName.empty()) return kDefaultDateFormat;
  return m_db->getConfigValue("PROFILE", "DateFormat", kDefaultDateFormat);
}

std::string ProfileManager::getDateTimeFormat() { return getDateFormat() + " %H:%M:%S"; }

std::string ProfileManager::getProfileList(const std::string& root, bool remote) {
  std::lock_guard lock(m_mutex);
  // The list serves the choice of a profile before log-in, so there is nothing to offer while one
  // is active.
  if (m_loggedIn) return kEmptyList;
  try {
    std::string profilesDir = getProfilesDir(root);
    Poco::File folder(nativePath(profilesDir));
    try {
      folder.createDirectories();
    } catch (const Poco::Exception&) {
    }
    if (!folder.exists()) {
      logger().error("Failed creating profiles directory!");
      return kEmptyList;
    }
    // Counted anew on each listing; an exception midway leaves the number reached so far.
    m_numProfiles = 0;
    std::string entries;
    for (Poco::DirectoryIterator it(folder.path()), end; it != end; ++it) {
      const std::string& name = it.name();
      if (name.empty() || name[0] == '.' || !it->isDirectory()) continue;
      std::string profileDir = joinWindowsPath(profilesDir, name);
      // A folder without a database could not be logged into, so it is neither listed nor counted.
      if (!Poco::File(nativePath(joinWindowsPath(profileDir, "profile.db"))).exists()) continue;
      std::string hint, displayName;
      VariantRow row;
      if (row.read(joinWindowsPath(profileDir, "profile.vr"))) {
        hint = rowText(row, "hint");
        displayName = rowText(row, "displayname");
      }
      if (remote) {
        // A remote caller gets neither the hint nor the chosen display name; the folder name
        // stands in for the latter.
        hint = "Not Shown Remotely";
        displayName = name;
      }
      entries += "<profile><name>" + name + "</name><hint>" + Misc::encodeXml(hint) +
                 "</hint><displayname>" + displayNameXml(displayName) + "</displayname></profile>";
      ++m_numProfiles;
    }
    return "<profiles>" + entries + "</profiles>";
  } catch (...) {
    logger().error("Unhandled Exception when getting profile list");
    return kEmptyList;
  }
}

// ---- password checks -----------------------------------------------------------------------

bool ProfileManager::authenticateProfile(const std::string& name, const std::string& password,
                                         const std::string& root) {
  std::lock_guard lock(m_mutex);
  if (!isPlainFolderName(name) || password.empty()) {
    logger().error("Bad Profile Name or Password");
    return false;
  }
  std::string path = joinWindowsPath(joinWindowsPath(getProfilesDir(root), name), "profile.db");
  // Needed before openDB(), which creates a missing file: makeProfileFolder() relies on that.
  // Without this test a mistyped name would be given a new database instead of being refused.
  if (!Poco::File(nativePath(path)).exists()) return false;
  // The trial runs on a database object of its own, so m_db and a session open in it are not
  // disturbed.
  Misc::ConfigDb db;
  try {
    bool opened = db.openDB(nativePath(path), password);
    // Closed whatever the result, since loginProfileHelper() opens the same file again in m_db
    // right afterwards.
    db.closeDB();
    return opened;
  } catch (const wxSQLite3Exception& e) {
    logger().error(e.GetMessage());
    db.closeDB();
    return false;
  }
}

bool ProfileManager::authenticateCurrentProfile(const std::string& name,
                                                const std::string& password) {
  std::lock_guard lock(m_mutex);
  // Needs no database: the name is compared without regard to case, the password exactly, with
  // those kept from the log-in.
  return m_loggedIn && Poco::icompare(name, m_profileName) == 0 && password == m_password;
}

// ---- log-in and log-out --------------------------------------------------------------------

bool ProfileManager::loginProfile(const std::string& name, const std::string& password,
                                  const std::string& root, bool autoLogin, std::string& message) {
  std::lock_guard lock(m_mutex);
  // The lock-out is tested before anything else, so even the right password is refused while it
  // lasts. Empty input and wrong passwords count as attempts; trying a second profile while one is
  // logged in does not.
  if (m_attemptsTracker.isLocked()) {
    logger().error("Too many Login Attempts, Locked!");
    message = translate("Too many attempts");
    return false;
  }
  if (name.empty() || password.empty()) {
    logger().error("Bad Profile Name or Password");
    message = translate("Bad Profile Name or Password");
    m_attemptsTracker.addAttempt();
    return false;
  }
  // The name is not empty here, so this matches only when a profile is logged in. A repeated
  // log-in just has its password checked: no hook, no event, no activity entry, and autoLogin is
  // not looked at.
  if (Poco::icompare(name, m_profileName) == 0) {
    if (authenticateCurrentProfile(name, password)) return true;
    message = translate("Invalid Password. Password is Case Sensitive.");
    m_attemptsTracker.addAttempt();
    return false;
  }
  if (!m_profileName.empty()) {
    logger().error("Cannot log into different profile when another profile is logged in");
    message = translate("Profile already logged in. Failed to Login");
    return false;
  }
  if (!loginProfileHelper(name, password, root)) {
    message = translate("Invalid Password. Password is Case Sensitive.");
    m_attemptsTracker.addAttempt();
    return false;
  }
  // Start values are written only where none exist, so a value the user has set survives the next
  // log-in.
  if (!m_db->doesConfigExist("PROFILE", "ExplorerBitRate")) {
    m_db->setConfigValue("PROFILE", "ExplorerBitRate", "0");
  }
  if (!m_db->doesConfigExist("PROFILE", "ExplorerAudioVolumeLevel")) {
    m_db->setConfigValue("PROFILE", "ExplorerAudioVolumeLevel", "100");
  }
  // Hook, event and activity entry come after the helper has opened m_db and set the peer, because
  // they use both or may ask this manager for them.
  if (m_hooks.onProfileLogin) m_hooks.onProfileLogin();
  postEvent("BOOT_PROFILE_LOGIN_EVENT", "PROFILE", "PEERID", getPeerID().toString());
  m_db->activityAdd(std::make_shared<Activity>(Activity::LEVEL_INFO, Activity::SOURCE_LOGIN,
                                               m_profileName + translate(" logged in")));
  // Has to follow the helper: saveProfile() does nothing until a profile is logged in and takes
  // the name and password from the members.
  if (autoLogin) saveProfile(true);
  return true;
}

bool ProfileManager::loginProfileHelper(const std::string& name, const std::string& password,
                                        const std::string& root) {
  std::lock_guard lock(m_mutex);
  if (name.empty() || password.empty()) {
    logger().error("Bad Profile Name or Password");
    return false;
  }
  // The password is proved before the present session is ended, so a wrong one does not log
  // anybody out.
  if (!authenticateProfile(name, password, root)) return false;
  if (m_loggedIn) logoutProfile();
  std::string path = joinWindowsPath(joinWindowsPath(getProfilesDir(root), name), "profile.db");
  if (!Poco::File(nativePath(path)).exists()) return false;
  try {
    if (!m_db->openDB(nativePath(path), password)) return false;
  } catch (const wxSQLite3Exception& e) {
    logger().error(e.GetMessage());
    m_db->closeDB();
    return false;
  }
  // A missing or malformed PEERID does not stop the log-in; the peer is then left empty and its
  // isValid() gives false.
  PeerID peer(m_db->getConfigValue("PROFILE", "PEERID", ""));
  logger().trace("Login PeerID: " + peer.toString());
  {
    // Held only for this assignment, as setCurrent() below takes the same mutex itself.
    std::lock_guard state(m_stateMutex);
    m_peerId = peer;
  }
  setCurrent(name, password);
  // Set after peer, name and password, because generateURLAuth() and isURLAuthOK() look at this
  // flag before they take a lock.
  m_loggedIn = true;
  m_anonymousStats = m_db->getConfigValue("PROFILE", "AnonymousStats", "0") == "1";
  // These are the totals of earlier runs, from which updateFilesServed() and
  // updatePersistentStats() go on counting.
  m_totalUptime = parseCounter(m_db->getConfigValue("PROFILE", "TOTALUPTIMEMINS", "0"));
  m_filesServed = parseCounter(m_db->getConfigValue("PROFILE", "TOTALFILESSERVED", "0"));
  m_filesServedSize = parseCounter(m_db->getConfigValue("PROFILE", "TOTALFILESSERVEDSIZE", "0"));
  return true;
}

bool ProfileManager::loginProfile(const std::string& root) {
  std::lock_guard lock(m_mutex);
  Misc::IniConfigManager* ini = iniDb();
  if (!ini) return false;
  std::string name = Poco::toLower(fromBase64(ini->getConfigValue("PROFILE", "LKEY", "")));
  std::string stored = fromBase64(ini->getConfigValue("PROFILE", "LVAL", ""));
  if (name.empty()) return false;
  std::string password = stored;
  // When Unprotect() gives no value, the stored bytes are tried as they are. If they are not the
  // password, loginProfile() refuses them like any wrong one and counts the attempt.
  if (auto opened = keyProtector(getAppRoot())->Unprotect(stored)) password = *opened;
  logger().trace("Auto Login Profile: " + name);
  std::string message;
  // Passing true for autoLogin stores the entry again after success, so the password is protected
  // afresh.
  if (loginProfile(name, password, root, true, message)) {
    logger().trace("Auto Login Profile Success ");
    return true;
  }
  saveProfile(false);
  return false;
}

void ProfileManager::saveProfile(bool save) {
  std::lock_guard lock(m_mutex);
  Misc::IniConfigManager* ini = iniDb();
  if (!m_loggedIn || !ini) return;
  if (save) {
    if (m_profileName.empty() || m_password.empty()) return;
    auto protectedKey = keyProtector(getAppRoot())->Protect(m_password);
    if (!protectedKey) {
      // The key is never stored in the clear: without protection there is no automatic log-in.
      logger().error(std::string("Unable to protect the automatic log-in: ") +
                     protectedKey.error().what());
      // Goes on to the clearing below, so an entry from an earlier log-in does not stay behind
      // with an outdated password.
      save = false;
    } else {
      // The name is stored in lower case, as loginProfile(root) lower-cases what it reads; Base64
      // keeps arbitrary bytes within one INI value.
      ini->setConfigValue("PROFILE", "LKEY", toBase64(Poco::toLower(m_profileName)));
      ini->setConfigValue("PROFILE", "LVAL", toBase64(*protectedKey));
      return;
    }
  }
  // An empty LKEY is the sign that there is no automatic log-in; loginProfile(root) and
  // resetPassword() both test for it.
  ini->setConfigValue("PROFILE", "LVAL", "");
  ini->setConfigValue("PROFILE", "LKEY", "");
}

bool ProfileManager::logoutProfileHelper() {
  std::lock_guard lock(m_mutex);
  m_db->closeDB();
  // Must run while m_loggedIn is still true, since saveProfile() returns at once otherwise. An
  // explicit log-out thereby also ends the automatic log-in.
  saveProfile(false);
  {
    std::lock_guard state(m_stateMutex);
    m_peerId = PeerID();
  }
  setCurrent("", "");
  m_loggedIn = false;
  return true;
}

bool ProfileManager::logoutProfile() {
  std::lock_guard lock(m_mutex);
  logoutProfileHelper();
  // Called last, so the hook finds the manager already logged out and the database closed.
  if (m_hooks.onProfileLogout) m_hooks.onProfileLogout();
  return true;
}

void ProfileManager::sendProfileInfo() {
  auto message = MessageUtil::createNewMessage("sync", "profileinfo");
  message->getVariantTable().addRow("PROFILE");
  VariantRow& row = (*message)["profile"];
  // Reads the members at the time of the call, so updatePassword() has to set the new password
  // before it calls this.
  row["name"] = VariantField(currentName());
  row["password"] = VariantField(currentPassword());
  message->setAuthKey(AuthKey::internal());
  Nelvor::Dispatcher()->postMessage(message);
}

// ---- password and secret question ----------------------------------------------------------

void ProfileManager::postPasswordChanged() {
  postEvent("BOOT_PROFILE_PASSWORD_CHANGED", "PROFILE", "PEERID", getPeerID().toString());
}

bool ProfileManager::updatePassword(const std::string& oldPassword,
                                    const std::string& newPassword) {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn || oldPassword != m_password) return false;
  Profile profile;
  getProfileData(profile);
  // Passwords arrive here as SHA-1 digests, and so does the secret answer. Question and hint are
  // plain text and are hashed first; compared directly they could not match.
  if (newPassword == Util::getSHA1Hash(profile.getSecretQn()) ||
      newPassword == profile.getSecretAns() ||
      newPassword == Util::getSHA1Hash(profile.getHint())) {
    return false;
  }
  // The database is changed first. If that fails, m_password keeps the old value, which is still
  // the one that opens the file.
  if (!m_db->reKey(newPassword)) return false;
  setCurrent(m_profileName, newPassword);
  postPasswordChanged();
  saveProfile(true);
  sendProfileInfo();
  return true;
}

bool ProfileManager::resetPassword(std::string& newPassword) {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn) return false;
  // The first 11 of 36 characters: eight hexadecimal digits, a dash and two more. The caller
  // receives this text, while the database is keyed with its SHA-1 digest, the form in which
  // passwords are handled here.
  newPassword = Poco::UUIDGenerator::defaultGenerator().createRandom().toString().substr(0, 11);
  std::string key = Util::getSHA1Hash(newPassword);
  if (!m_db->reKey(key)) return false;
  // The old question and answer end with the old password; secretQnAnsSet() reports false until
  // new ones are stored.
  m_db->setConfigValue("PROFILE", "SECRETQN", "");
  m_db->setConfigValue("PROFILE", "SECRETANS", "");
  setCurrent(m_profileName, key);
  postPasswordChanged();
  Misc::IniConfigManager* ini = iniDb();
  // Only an automatic log-in that is in use is renewed. Left alone, it would present the old
  // password at the next start.
  if (ini && !ini->getConfigValue("PROFILE", "LKEY", "").empty()) saveProfile(true);
  return true;
}

bool ProfileManager::secretQnAnsSet() {
  std::lock_guard lock(m_mutex);
  if (m_profileName.empty()) return false;
  return !m_db->getConfigValue("PROFILE", "SECRETQN", "").empty() &&
         !m_db->getConfigValue("PROFILE", "SECRETANS", "").empty();
}

bool ProfileManager::verifySecretQnAns(const std::string& question, const std::string& answer,
                                       const std::string& password) {
  std::lock_guard lock(m_mutex);
  if (m_profileName.empty()) return false;
  // Guessing past the lock-out must not be possible through this check either.
  if (m_attemptsTracker.isLocked()) {
    logger().error("Too many Login Attempts, Locked!");
    return false;
  }
  // All three must match, and a mismatch in any of them counts one attempt without telling which
  // it was.
  if (password != m_password || question != m_db->getConfigValue("PROFILE", "SECRETQN", "") ||
      answer != m_db->getConfigValue("PROFILE", "SECRETANS", "")) {
    m_attemptsTracker.addAttempt();
    return false;
  }
  return true;
}

// ---- statistics, folders and switches ------------------------------------------------------

void ProfileManager::updateFilesServed(std::uint64_t size) {
  std::lock_guard lock(m_mutex);
  // Counted in memory only; updatePersistentStats() writes the totals to the database.
  ++m_filesServed;
  m_filesServedSize += size;
}

void ProfileManager::updatePersistentStats() {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn) return;
  m_db->setConfigValue("PROFILE", "TOTALFILESSERVED", std::to_string(m_filesServed.load()));
  std::uint64_t minutes =
      m_hooks.getUptime ? static_cast<std::uint64_t>(m_hooks.getUptime().totalMinutes()) : 0;
  // m_totalUptime stays as loaded at log-in and is not raised here, so repeated calls count no
  // minute twice: with 100 stored, saves at 30 and 45 minutes of uptime write 130 and then 145.
  m_db->setConfigValue("PROFILE", "TOTALUPTIMEMINS", std::to_string(m_totalUptime + minutes));
  m_db->setConfigValue("PROFILE", "TOTALFILESSERVEDSIZE", std::to_string(m_filesServedSize.load()));
}

void ProfileManager::resetStats() {
  // Memory and database are both cleared. With the database alone, the next
  // updatePersistentStats() would write the old totals back.
  m_totalUptime = 0;
  m_filesServed = 0;
  m_filesServedSize = 0;
  m_db->setConfigValue("PROFILE", "TOTALUPTIMEMINS", "0");
  m_db->setConfigValue("PROFILE", "TOTALFILESSERVED", "0");
  m_db->setConfigValue("PROFILE", "TOTALFILESSERVEDSIZE", "0");
}

void ProfileManager::setProfileUserDataDir(const std::string& folder) {
  // Compared with the folder in effect, not with the stored value, so choosing the default while
  // it applies stores nothing and posts no event.
  if (folder.empty() || folder == getProfileUserDataDir()) return;
  m_db->setConfigValue("PROFILE", "USERDIR", folder);
  postEvent("USER_DATA_DIR_CHANGED", "PROFILE", "USER_DATA_DIR", folder);
}

void ProfileManager::setDomain(const std::string& domain) {
  std::lock_guard lock(m_stateMutex);
  m_domain = domain;
}

void ProfileManager::setSecurityToken() {
  // The secret is part of every URL digest, so setting a new one makes all URLs signed before it
  // invalid.
  std::string token = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
  std::lock_guard lock(m_stateMutex);
  m_securityToken = token;
}

// ---- creation and deletion ----------------------------------------------------------------

bool ProfileManager::isProfileNameAllowed(const std::string& name) {
  std::shared_ptr<RawData> names;
  Util::HTTP::loadVfsFile(names, kResources, "docs/names.txt");
  // Without a list, or with an empty one, no name is reserved.
  if (!names || names->getTotalBytes() == 0) return true;
  const std::string wanted = Poco::toLower(name);
  // The length is passed explicitly because raw file data need not end in a zero byte.
  std::string list(reinterpret_cast<const char*>(names->getRawData()), names->getTotalBytes());
  std::istringstream pieces(list);
  for (std::string piece; std::getline(pieces, piece, ',');) {
    // Blanks and case do not matter: a list "admin, Root" refuses "root". Only whole entries
    // count, so "rooted" is allowed.
    if (Poco::toLower(Poco::trim(piece)) == wanted) return false;
  }
  return true;
}

bool ProfileManager::checkNewProfile(Profile& profile, const std::string& root, bool recover,
                                     std::string& message) {
  auto refuse = [&](const char* logged, const std::string& text) {
    // A null first argument means that only the caller is told and nothing is logged.
    if (logged) logger().error(logged);
    message = text;
    return false;
  };
  if (!m_profileName.empty()) {
    return refuse("Cannot create profile when profile is logged in",
                  translate("Profile Already Logged In"));
  }
  std::string name = profile.getProfileName();
  // Characters, not bytes: a byte that continues a UTF-8 sequence does not count.
  const auto length = std::count_if(name.begin(), name.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx. "zoé" is four bytes, but the last one, 0xA9,
    // masks to 0x80 and is left out, so it counts three characters and is refused as too small.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (name.empty()) return refuse("Bad Profile Name", translate("Bad Profile Name"));
  if (length <= 3) {
    return refuse("Profile name is too small", translate("Profile name is too small"));
  }
  if (length > 20) {
    return refuse("Profile Name exceeds 20 characters",
                  translate("Profile Name exceeds 20 Characters"));
  }
  name = Poco::toLower(name);
  // The caller's profile is changed: createProfile() reads the lower-cased name back for the
  // registration, the folder and the peer.
  profile.setProfileName(name);
  // Letters and digits only, so the name can hold no separator or dot and names exactly one
  // folder.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  if (!plain || !isProfileNameAllowed(name)) return refuse(nullptr, translate("Bad Profile Name"));
  const std::string& password = profile.getPassword();
  if (password.size() < 8) return refuse("Bad Profile Password", "Bad Password");
  if (password == profile.getHint()) {
    return refuse(nullptr, "Password and Hint cannot be the same");
  }
  if (password == profile.getSecretQn()) {
    return refuse(nullptr, "Password and Secret Question cannot be the same");
  }
  if (password == profile.getSecretAns()) {
    return refuse(nullptr, "Password and Secret Answer cannot be the same");
  }
  // Both may be left empty; only equal texts that say something are refused.
  if (!profile.getHint().empty() && profile.getHint() == profile.getSecretQn()) {
    return refuse(nullptr, "Secret Qn and Hint cannot be the same");
  }
  if (recover && profile.getRecoveryToken().empty()) {
    return refuse(nullptr, "Missing Recovery Token for Profile Recovery");
  }
  // An existing folder refuses the name even without a database in it. createProfile() depends on
  // this, because it removes the folder when creation fails and must not hit one that was there
  // before.
  if (pathExists(joinWindowsPath(getProfilesDir(root), name))) {
    return refuse("Profile already exists for createProfile!", translate("Profile Already Exists"));
  }
  return true;
}

bool ProfileManager::createProfile(Profile& profile, const std::string& root, std::string& message,
                                   bool recover) {
  std::lock_guard lock(m_mutex);
  if (!checkNewProfile(profile, root, recover, message)) return false;
  const std::string& name = profile.getProfileName();
  std::string token;
  // The account comes first, so a refused registration leaves nothing on disk. The token parameter
  // has two uses: the account token on success, the text for the user on failure. For recovery, 1
  // is the one result that counts as success.
  const bool registered =
      recover ? doRecoverProfile(name, profile.getEmail(), profile.getRecoveryToken(), token) == 1
              : createProfileOnline(name, profile.getEmail(), token);
  if (!registered) {
    message = token;
    return false;
  }
  const std::string folder = joinWindowsPath(getProfilesDir(root), name);
  if (!makeProfileFolder(profile, folder, token, message)) {
    // Nothing of a failed creation stays behind: the name stays free for the next attempt.
    removeTree(folder);
    return false;
  }
  return true;
}

bool ProfileManager::makeProfileFolder(const Profile& profile, const std::string& folder,
                                       const std::string& accountToken, std::string& message) {
  // The log gets the exact cause and the caller a short text; returning false makes
  // createProfile() remove the folder.
  auto fail = [&](const std::string& logged, const char* text) {
    logger().error(logged);
    message = text;
    return false;
  };
  if (!makeFolder(folder)) {
    return fail("Failed creating profile directory!", "Failed Creating Profile Data");
  }
  if (!makeFolder(joinWindowsPath(folder, "plugindata"))) {
    return fail("Failed creating profile plugin data directory!", "Failed Creating Profile Data");
  }
  Misc::ConfigDb db;
  bool opened = false;
  try {
    // Opening the file in the new folder creates the database and binds it to the password.
    opened = db.openDB(nativePath(joinWindowsPath(folder, "profile.db")), profile.getPassword());
  } catch (const wxSQLite3Exception& e) {
    db.closeDB();
    return fail(e.GetMessage(), "Failed Creating Profile Data");
  }
  if (!opened) {
    // Closed before every return, because createProfile() then removes the folder and Windows does
    // not delete a file that is open.
    db.closeDB();
    return fail("Failed creating profile database!", "Failed Creating Profile Data");
  }
  // The peer is "<name>@<domain>", lower-cased by the constructor. It is stored as text and parsed
  // again at each log-in.
  const PeerID peer(profile.getProfileName(), getDomain());
  db.setConfigValue("PROFILE", "PEERID", peer.toString());
  db.setConfigValue("LOOKUP", "AUTHTOKEN", accountToken);
  db.setConfigValue("PROFILE", "SECRETQN", profile.getSecretQn());
  db.setConfigValue("PROFILE", "SECRETANS", profile.getSecretAns());
  db.setConfigValue("PROFILE", "IPAllowAll", "1");
  db.setConfigValue("PROFILE", "RemoteAccessAllowAll", "0");
  db.setConfigValue("PROFILE", "OEMAUTHTOKEN", profile.getOEMAPIAuthToken());

  logger().information("Setting UserData Directory to be default");
  if (!makeFolder(joinWindowsPath(folder, "userdata"))) {
    db.closeDB();
    return fail("Failed creating profile user data directory!", "Failed Creating User Data");
  }

  const std::string picture = joinWindowsPath(folder, "profile.png");
  // A picture is optional: an empty path or a file that cannot be converted leads to a stock icon
  // and does not fail the creation.
  if (profile.getProfileImage().empty() ||
      !writeProfilePicture(profile.getProfileImage(), picture,
                           "Nelvor::Data::ProfileManager::createProfile", "Exception ignored ")) {
    writeStockIcon(picture);
  }

  // Hint and display name go into a file beside the database so that they can be read without the
  // password.
  VariantRow details;
  details["hint"] = VariantField(profile.getHint());
  details["displayname"] = VariantField(profile.getDisplayName());
  details.write(joinWindowsPath(folder, "profile.vr"));

  // From here on failures are logged but do not undo the creation.
  if (!db.peerAdd(peer, profile.getEmail(), "", profile.getDisplayName(), profile.getLocation(),
                  static_cast<int>(Poco::Timezone::tzd()))) {
    logger().error("Error Adding Peer to DB!");
  }
  logger().information("Created PeerID: " + peer.toString());

  std::shared_ptr<RawData> groupImage;
  Util::HTTP::loadVfsFile(groupImage, kResources, "standard/group.png");
  auto group =
      std::make_shared<Group>(profile.getProfileName() + translate(" Group"),
                              translate("My Default Group"), groupImage, Group::GROUP_TYPE_ROOT);
  // The new peer becomes a member of its own root group in steps that build on each other: the
  // group must be added before its store can be loaded, and the member record reaches the database
  // only when the store is saved.
  if (db.groupAdd(group)) {
    DataSync::DataSyncStore store;
    if (db.groupDataStoreLoad(group->getGroupID(), Util::createUUIDFromString(peer.toString()),
                              store)) {
      DataSync::DataSyncRecordPtr member = std::make_shared<GroupDataRecord>(peer, "O");
      store.addNewRecord(member);
      if (!db.groupDataStoreSave(store)) {
        logger().error("GroupManager::addPeerToGroup, Failed saving Group Data Store..");
      }
    } else {
      logger().error("GroupManager::Unable to load Group Data Store");
    }
  }
  db.closeDB();
  return true;
}

bool ProfileManager::deleteProfile(const std::string& name, const std::string& password,
                                   const std::string& root) {
  std::lock_guard lock(m_mutex);
  // Works only while nobody is logged in; the active profile goes through deleteCurrentProfile().
  if (m_loggedIn || !m_profileName.empty()) return false;
  if (m_attemptsTracker.isLocked()) {
    logger().error("Too many Login Attempts, Locked!");
    return false;
  }
  if (!isPlainFolderName(name) || password.empty()) {
    logger().error("Bad Profile Name or Password");
    return false;
  }
  const std::string folder = joinWindowsPath(getProfilesDir(root), name);
  Misc::ConfigDb db;
  try {
    const std::string path = joinWindowsPath(folder, "profile.db");
    // As in authenticateProfile(), a missing file is refused before openDB() could create it.
    if (!Poco::File(nativePath(path)).exists()) return false;
    if (!db.openDB(nativePath(path), password)) return false;
    // The opening served only to prove the password; the file must be closed before its folder can
    // be removed.
    db.closeDB();
    if (!pathExists(folder)) return false;
    Poco::File(nativePath(folder)).remove(true);
    return true;
  } catch (...) {
    db.closeDB();
    logger().error("Exception when processing DeleteProfile");
    m_attemptsTracker.addAttempt();
    return false;
  }
}

bool ProfileManager::deleteCurrentProfile(const std::string& name, const std::string& root) {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn || name.empty() || name != m_profileName) return false;
  // Logging out first closes m_db, which would otherwise keep profile.db open inside the folder to
  // be removed.
  logoutProfileHelper();
  if (m_hooks.onProfileLogout) m_hooks.onProfileLogout();
  // Built from the parameter, since the log-out has emptied m_profileName.
  const std::string folder = joinWindowsPath(getProfilesDir(root), name);
  if (!pathExists(folder)) return false;
  if (!removeTree(folder)) {
    logger().error("Exception when processing DeleteCurrentProfile");
    return false;
  }
  return true;
}

// ---- profile details ----------------------------------------------------------------------

bool ProfileManager::updateProfile(const Profile& profile, std::string& message) {
  std::lock_guard lock(m_mutex);
  if (m_profileName.empty()) return false;
  const std::string& question = profile.getSecretQn();
  const std::string& answer = profile.getSecretAns();
  const std::string hintKey = Util::getSHA1Hash(profile.getHint());
  const char* refusal = nullptr;
  // The current password and the answer are digests, while question and hint are plain text, so
  // the latter are hashed before comparing. The first rule that fails supplies the message, and
  // nothing has been stored by then.
  if (Util::getSHA1Hash(question) == answer) {
    refusal = "Bad Secret Qn Ans";
  } else if (Util::getSHA1Hash(question) == m_password) {
    refusal = "Bad Secret Qn";
  } else if (m_password == answer) {
    refusal = "Password and Secret Answer cannot be the same";
  } else if (answer == hintKey) {
    refusal = "Secret Ans and Hint cannot be the same";
  } else if (m_password == hintKey) {
    refusal = "Bad Hint";
  } else if (profile.getEmail().empty()) {
    refusal = "Invalid Email";
  }
  if (refusal) {
    message = refusal;
    return false;
  }

  m_db->setConfigValue("PROFILE", "SECRETQN", question);
  // An empty answer means that the stored one is kept; the question is written in any case.
  if (!answer.empty()) m_db->setConfigValue("PROFILE", "SECRETANS", answer);
  m_db->setConfigValue("PROFILE", "DateFormat", profile.getDateFormat());

  const std::string folder = getProfileRootDir();
  // Likewise an empty path keeps the present picture.
  if (!profile.getProfileImage().empty()) {
    if (!pathExists(profile.getProfileImage()) ||
        !writeProfilePicture(profile.getProfileImage(), joinWindowsPath(folder, "profile.png"),
                             "Nelvor::Data::ProfileManager::updateProfile", "Exception ")) {
      message = "Profile Image is invalid";
      return false;
    }
  }

  VariantRow details;
  details["hint"] = VariantField(profile.getHint());
  details["displayname"] = VariantField(profile.getDisplayName());
  details.write(joinWindowsPath(folder, "profile.vr"));

  const PeerID peer = getPeerID();
  // The old record is read for two reasons: to see whether the e-mail has changed, and to hand
  // lastOnline and gmtOffset back unchanged to peerUpdate().
  std::string email, lastOnline, location, name;
  int gmtOffset = 0;
  m_db->peerGet(peer, email, lastOnline, location, name, gmtOffset);
  // The server is asked only when the address differs, and only 1 means success. A text it
  // supplied is kept in preference to the general one.
  if (email != profile.getEmail() && updateEmail(profile.getEmail(), message) != 1) {
    if (message.empty()) message = "Unable to update Email address with Nelvor Server";
    return false;
  }
  if (!m_db->peerUpdate(peer, profile.getEmail(), lastOnline, profile.getDisplayName(),
                        profile.getLocation(), gmtOffset)) {
    // The display name, location and e-mail were not stored: not reported as saved.
    logger().error("Failed saving the profile's peer record");
    message = "Failed to save the profile details";
    return false;
  }
  return true;
}

// ---- URL and token authentication ----------------------------------------------------------

bool ProfileManager::getSecurityToken(const std::string& input, std::string& token) {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn || input.empty()) return false;
  // Input and password are hashed separately before being joined. Both digests have a fixed
  // length, so no other split of the same characters can give the same text.
  token = Util::getSHA1Hash(Util::getSHA1Hash(input) + Util::getSHA1Hash(m_password));
  return true;
}

std::string ProfileManager::generateURLAuth(const std::string& value) {
  if (!m_loggedIn) return "";
  // The parameters are present but empty, and isURLAuthOK() refuses them.
  if (value.empty()) return "ts=&tu=&th=";
  std::string token = m_urlToken->getToken();
  std::string secret;
  {
    // The secret is copied and the lock released before getSecurityToken() takes m_mutex. Other
    // methods take m_mutex first and this one second, so holding it across the call could
    // deadlock.
    std::lock_guard lock(m_stateMutex);
    secret = m_securityToken;
  }
  std::string digest;
  // isURLAuthOK() has to join secret, token and value in the same order, or no URL would pass.
  getSecurityToken(secret + token + value, digest);
  return "ts=" + token + "&tu=" + value + "&th=" + digest;
}

bool ProfileManager::isURLAuthOK(const std::string& value, const std::string& token,
                                 const std::string& digest) {
  if (!m_loggedIn || value.empty() || token.empty() || digest.empty()) return false;
  // An expired token is turned away before any digest is computed.
  if (!m_urlToken->isValid(token)) {
    logger().error(
        "Invalid Token for URL Auth Passed In. Check if you are using an expired Token!");
    return false;
  }
  std::string secret;
  {
    std::lock_guard lock(m_stateMutex);
    secret = m_securityToken;
  }
  std::string expected;
  // The digest also depends on the current password, so a password change ends the validity of
  // URLs handed out earlier.
  return getSecurityToken(secret + token + value, expected) && sameDigest(expected, digest);
}

bool ProfileManager::authenticateProfileWithOEMToken(const std::string& digest,
                                                     const std::string& counter) {
  std::lock_guard lock(m_mutex);
  if (!m_loggedIn) return false;
  // A missing or malformed counter refuses the log-in. makeProfileFolder() stores the key but no
  // counter, so a new profile does not accept this log-in until one has been set.
  auto stored = parseStrictCounter(m_db->getConfigValue("PROFILE", "OEMAUTHTOKENCOUNTER", ""));
  if (!stored) return false;
  if (*stored != 0) {
    auto given = parseStrictCounter(counter);
    // The counter has to go down, which stops a used one from being presented again: with 5
    // stored, 5 is refused and 4 accepted, and after that 4 is refused too.
    if (!given || *given >= *stored) return false;
  }
  std::string key = m_db->getConfigValue("PROFILE", "OEMAUTHTOKEN", "");
  if (key.empty()) return false;
  // The digest covers the counter text as given, so "1,000" and "1000" need different digests
  // although they are the same number.
  if (!sameDigest(Util::getSHA1Hash(key + counter), digest)) return false;
  // Stored only after the digest has matched; a failed try does not use up a counter value.
  m_db->setConfigValue("PROFILE", "OEMAUTHTOKENCOUNTER", counter);
  return true;
}

void ProfileManager::setNelvorSyncDir(const std::string& folder) {
  std::lock_guard lock(m_stateMutex);
  m_syncDir = folder;
}

void ProfileManager::switchValue(const char* name, bool value) {
  // Without an INI manager the change is dropped silently.
  if (Misc::IniConfigManager* ini = iniDb()) ini->setConfigValue("NELVOR", name, value ? "1" : "0");
}

bool ProfileManager::switchValue(const char* name) {
  Misc::IniConfigManager* ini = iniDb();
  // A switch that was never stored counts as on, but without an INI manager the answer is off.
  return ini && ini->getConfigValue("NELVOR", name, "1") == "1";
}

void ProfileManager::showNotifications(bool value) { switchValue("SHOW_NOTIFICATIONS", value); }
bool ProfileManager::showNotifications() { return switchValue("SHOW_NOTIFICATIONS"); }
void ProfileManager::showUIOnLaunch(bool value) { switchValue("SHOW_UI_ON_LAUNCH", value); }
bool ProfileManager::showUIOnLaunch() { return switchValue("SHOW_UI_ON_LAUNCH"); }
void ProfileManager::startOnBoot(bool value) { switchValue("START_ON_BOOT", value); }
bool ProfileManager::startOnBoot() { return switchValue("START_ON_BOOT"); }

}  // namespace Nelvor::Data
