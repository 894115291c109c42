/*
 * Keeps the network state in memory under one mutex and carries changes on to the settings file,
 * the profile store and the services. A typical setter changes the cached value under the lock,
 * releases it, writes the store and then posts its message; the getters of the UPnP and relay
 * switches read the store only while their cached value is -1. Switching the network and
 * re-reading the private address call each other, and the switch and the cached address decide
 * where that recursion ends. The address check combines the cached lists with a flag read from the
 * store on each call.
 */
#include "platform/data/network_manager.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/data/auth_key.h"
#include "platform/data/exception.h"
#include "platform/misc/config_db.h"
#include "platform/misc/profile_session.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/util/host_addresses.h"
#include "platform/util/message_util.h"

namespace Nelvor::Data {

using Misc::isProfileLoggedIn;
using Util::MessageUtil;

namespace {

void post(MessageUtil::MessagePtr message) { Nelvor::Dispatcher()->postMessage(message); }

void postEvent(const std::string& event) { post(MessageUtil::createNewEventMessage(event)); }

// A message to one of the network services, carrying the internal key.
MessageUtil::MessagePtr serviceMessage(const std::string& service, const std::string& operation) {
  auto message = MessageUtil::createNewMessage(service, operation);
  message->setAuthKey(AuthKey::internal());
  return message;
}

// Writes one setting of configex.xml and saves the file; a file that cannot be written keeps
// the value in memory only (logged).
void saveSetting(const std::string& name, const VariantField& value) {
  std::shared_ptr<Misc::ConfigEx> configEx = Nelvor::Settings()->getConfigEx();
  // The value is set before saving, so readers of the settings see it even when the file cannot be
  // written.
  configEx->setValue(name, value);
  try {
    // Turns a false result into an exception, so both kinds of failure end in the one log line
    // below and the caller still goes on to its event.
    if (!configEx->save()) throw Poco::FileException("cannot write", configEx->path());
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("root").error("configex.xml could not be saved: " + e.displayText());
  }
}

template <class T, class Read>
T setting(const char* name, T fallback, Read read) {
  try {
    // Lookup and conversion are both inside the try, so a Nelvor::Exception from either gives the
    // fallback; other exception types pass through.
    return read(Nelvor::Settings()->getSetting(name));
  } catch (const Nelvor::Exception&) {
    return fallback;
  }
}

// The same record as the one asked to be removed: the same start, and the same end unless the
// asked end is the any-address.
bool sameRange(const IPData& cached, const IPData& asked) {
  if (cached.getIPStart() != asked.getIPStart()) return false;
  return asked.getIPEnd().isWildcard() || cached.getIPEnd() == asked.getIPEnd();
}

}  // namespace

NetworkManager::NetworkManager(Pause pause) : pause_(std::move(pause)) {
  // From here on pause_ is callable, so the restart uses it without a test.
  if (!pause_) pause_ = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
}

void NetworkManager::loadProfileSettings() {
  // A setting that cannot be read counts as network off, although the member starts as on.
  const bool network =
      setting<bool>("NetworkAccess", false, [](VariantField f) { return f.getBool(); });
  const std::string access =
      setting<std::string>("WebAccess", "", [](VariantField f) { return f.getString(); });
  std::lock_guard lock(mutex_);
  // Set directly and not through networkEnable, so loading writes nothing back and posts no event.
  // Access text other than "all" or "none", such as "lan" or an empty one, means local.
  networkSwitch_ = network;
  webAccess_ = access == "all"    ? Defs::HTTP_ACCESS_ALL
               : access == "none" ? Defs::HTTP_ACCESS_NONE
                                  : Defs::HTTP_ACCESS_LOCAL;
}

void NetworkManager::resetCachedState() {
  {
    // The block ends before the lists are reloaded because that call takes the same mutex, which
    // is not recursive. The -1 values make the next getters read the store of the new profile.
    std::lock_guard lock(mutex_);
    upnpSwitch_ = -1;
    relaySwitch_ = -1;
    relayStatus_.clear();
    relayExpiry_.clear();
    relayAddress_.clear();
    relayHTTPS_ = false;
  }
  // The lists belong to the profile that just logged in, whether or not the network has come
  // online since; the online flag is the network service's to set.
  reloadIPAuthLists();
}

bool NetworkManager::isOnline() {
  std::lock_guard lock(mutex_);
  return online_;
}

void NetworkManager::reloadIPAuthLists() {
  std::vector<IPData> allow;
  std::vector<IPData> block;
  // Without a profile or an open database both vectors stay empty, and storing them below drops
  // the previous lists.
  if (isProfileLoggedIn()) {
    if (Misc::ConfigDb* db = Misc::activeConfigDb()) {
      db->ipAuthRecordCollectionGet(allow, 1);
      db->ipAuthRecordCollectionGet(block, 0);
    }
  }
  // Both lists are filled outside the lock and replaced together, so an address check sees either
  // the old pair or the new one.
  std::lock_guard lock(mutex_);
  allowList_ = std::move(allow);
  blockList_ = std::move(block);
}

void NetworkManager::loadIPAuthLists() {
  // The lists come first, so a caller that sees the online flag set by this call finds them in
  // place.
  reloadIPAuthLists();
  std::lock_guard lock(mutex_);
  online_ = true;
}

// The cached records themselves stay, and isIPBlocked goes on using them.
void NetworkManager::invalidateIPAuthLists() { setOffline(); }

void NetworkManager::setOffline() {
  std::lock_guard lock(mutex_);
  online_ = false;
}

bool NetworkManager::networkEnable() {
  std::lock_guard lock(mutex_);
  return networkSwitch_;
}

void NetworkManager::networkEnable(bool enable) {
  {
    std::lock_guard lock(mutex_);
    // The comparison and the change share one lock, so of two callers asking for the same change
    // only one saves and posts.
    if (networkSwitch_ == enable) return;
    networkSwitch_ = enable;
  }
  saveSetting("NetworkAccess", VariantField(enable));
  // The switch already has its new value here. After switching off, the address update therefore
  // cannot start a restart of its own.
  updateCachedPrivateIP();
  postEvent(enable ? "BOOT_NETWORK_ENABLE_EVENT" : "BOOT_NETWORK_DISABLE_EVENT");
}

Defs::HTTPAccessLevel NetworkManager::HTTPAccess() {
  std::lock_guard lock(mutex_);
  return webAccess_;
}

void NetworkManager::HTTPAccess(Defs::HTTPAccessLevel level) {
  {
    std::lock_guard lock(mutex_);
    webAccess_ = level;
  }
  // Levels without a text of their own are written as "local".
  const char* text = level == Defs::HTTP_ACCESS_ALL    ? "all"
                     : level == Defs::HTTP_ACCESS_NONE ? "none"
                                                       : "local";
  saveSetting("WebAccess", VariantField(text));
}

bool NetworkManager::UPnPEnable() {
  if (!isProfileLoggedIn()) return false;
  {
    std::lock_guard lock(mutex_);
    // -1 stands for not read since the last reset; 0 and 1 are answers.
    if (upnpSwitch_ != -1) return upnpSwitch_ == 1;
  }
  // With "1" stored, the first call writes "0", caches 1 and returns true. Later calls answer from
  // the cache, and the store gets its "1" back only when UPnPActive is called while the switch is
  // on.
  const bool stored = config_.getConfigValue("UPNP", "EnableUPnP", "0") == "1";
  // A stored "1" says UPnP was on and reported since it was last read; reading consumes it.
  if (stored) config_.setConfigValue("UPNP", "EnableUPnP", "0");
  std::lock_guard lock(mutex_);
  upnpSwitch_ = stored ? 1 : 0;
  return stored;
}

void NetworkManager::UPnPEnable(bool enable) {
  if (!isProfileLoggedIn()) return;
  {
    std::lock_guard lock(mutex_);
    upnpSwitch_ = enable ? 1 : 0;
  }
  // Switching off is stored at once. Switching on is not: the "1" waits until the service reports
  // through UPnPActive.
  if (!enable) config_.setConfigValue("UPNP", "EnableUPnP", "0");
  post(serviceMessage("UPnPService", enable ? "ENABLE_UPNP" : "DISABLE_UPNP"));
}

bool NetworkManager::UPnPActive() {
  if (!isProfileLoggedIn()) return false;
  std::lock_guard lock(mutex_);
  return upnpActive_;
}

void NetworkManager::UPnPActive(bool active) {
  if (!isProfileLoggedIn()) return;
  int upnpSwitch;
  {
    std::lock_guard lock(mutex_);
    upnpActive_ = active;
    // Copied under the lock, so the store is written without it. The switch decides what is
    // written, not the reported state; at -1 nothing is written.
    upnpSwitch = upnpSwitch_;
  }
  if (upnpSwitch == 1) {
    Poco::Logger::get("root").trace("Writing UPnP Enabled to Store");
    config_.setConfigValue("UPNP", "EnableUPnP", "1");
  } else if (upnpSwitch == 0) {
    Poco::Logger::get("root").trace("Writing UPnP Disabled to Store");
    config_.setConfigValue("UPNP", "EnableUPnP", "0");
  }
}

bool NetworkManager::relayEnable() {
  if (!isProfileLoggedIn()) return false;
  {
    std::lock_guard lock(mutex_);
    if (relaySwitch_ != -1) return relaySwitch_ == 1;
  }
  // A profile without the entry has the relay on; a stored value other than "1" means off. Unlike
  // the UPnP switch, reading leaves the entry as it is.
  const bool on = config_.getConfigValue("corerelayservice", "EnableRelay", "1") == "1";
  std::lock_guard lock(mutex_);
  relaySwitch_ = on ? 1 : 0;
  return on;
}

void NetworkManager::relayEnable(bool enable, bool clearRelayAddress) {
  if (!isProfileLoggedIn()) return;
  {
    std::lock_guard lock(mutex_);
    relaySwitch_ = enable ? 1 : 0;
    if (!enable) relayStatus_.clear();
  }
  // Stored before the message goes out, so a service that reads the entry on receiving it finds
  // the new value.
  config_.setConfigValue("corerelayservice", "EnableRelay", enable ? "1" : "0");
  if (enable) {
    post(serviceMessage("corerelayservice", "ENABLE_RELAY"));
    postEvent("BOOT_RELAY_ENABLE_EVENT");
  } else {
    auto message = serviceMessage("corerelayservice", "DISABLE_RELAY");
    // Indexing creates the row, so the message carries RELAY even when no field is put into it.
    VariantRow& row = (*message)["RELAY"];
    if (clearRelayAddress) row["CLEARRELAYIP"] = VariantField("1");
    post(message);
    postEvent("BOOT_RELAY_DISABLE_EVENT");
  }
}

bool NetworkManager::relayActive() {
  if (!isProfileLoggedIn()) return false;
  std::lock_guard lock(mutex_);
  return relayActive_;
}

void NetworkManager::relayActive(bool active) {
  if (!isProfileLoggedIn()) return;
  std::lock_guard lock(mutex_);
  relayActive_ = active;
}

bool NetworkManager::relayIsHTTPS() {
  if (!isProfileLoggedIn()) return false;
  std::lock_guard lock(mutex_);
  return relayHTTPS_;
}

void NetworkManager::relayIsHTTPS(bool https) {
  if (!isProfileLoggedIn()) return;
  std::lock_guard lock(mutex_);
  relayHTTPS_ = https;
}

std::string NetworkManager::relayStatus() {
  std::lock_guard lock(mutex_);
  return relayStatus_;
}

void NetworkManager::relayStatus(const std::string& status) {
  std::lock_guard lock(mutex_);
  relayStatus_ = status;
}

std::string NetworkManager::relayExpiry() {
  std::lock_guard lock(mutex_);
  return relayExpiry_;
}

void NetworkManager::relayExpiry(const std::string& expiry) {
  std::lock_guard lock(mutex_);
  relayExpiry_ = expiry;
}

std::string NetworkManager::relayAddressIP() {
  std::lock_guard lock(mutex_);
  return relayAddress_;
}

void NetworkManager::relayAddressIP(const std::string& address) {
  std::lock_guard lock(mutex_);
  relayAddress_ = address;
}

void NetworkManager::setLastUsedRelayIP(const std::string& address) {
  // Neither gated nor cached: the value goes straight to the store. Clearing writes an empty value
  // and does not remove the entry.
  config_.setConfigValue("CORERELAY", "LASTUSEDRELAYIP", address);
}

void NetworkManager::clearLastUsedRelayIP() { setLastUsedRelayIP(""); }

unsigned int NetworkManager::networkSpeedLimit() {
  if (!isProfileLoggedIn()) return 0;
  const std::string stored = config_.getConfigValue("NETWORK", "NetworkSpeedLimit", "0");
  // The leading decimal digits; a number too large for the limit reads as the largest one.
  unsigned long long value = 0;
  for (char c : stored) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: it is at most UINT_MAX before
    // the next step. With a 32-bit limit, "99999999999" returns at its tenth digit. "512\n" stops
    // at the line end and gives 512; text without a leading digit gives 0.
    if (value > UINT_MAX) return UINT_MAX;
  }
  return static_cast<unsigned int>(value);
}

void NetworkManager::networkSpeedLimit(unsigned int limit) {
  if (!isProfileLoggedIn()) return;
  config_.setConfigValue("NETWORK", "NetworkSpeedLimit", std::to_string(limit) + "\n");
  auto message = serviceMessage("CoreNetworkService", "NETWORKLIMIT");
  (*message)["Network"]["NetworkLimit"] = VariantField(limit);
  post(message);
}

std::string NetworkManager::getCachedPrivateIP() {
  bool read;
  {
    std::lock_guard lock(mutex_);
    read = privateIPRead_;
  }
  // Called without the lock because the update takes it itself. Two first callers may both read
  // the address.
  if (!read) updateCachedPrivateIP();
  std::lock_guard lock(mutex_);
  return privateIP_;
}

void NetworkManager::updateCachedPrivateIP() {
  std::string address;
  bool loopback = false;
  if (!Util::getPrivateIPAddress(address, loopback)) {
    std::lock_guard lock(mutex_);
    // The loopback address counts as read. Losing the address causes no restart, but finding a
    // real one later is a change and restarts a network that is on.
    privateIP_ = "127.0.0.1";
    privateIPRead_ = true;
    return;
  }
  bool changed;
  bool restart;
  {
    std::lock_guard lock(mutex_);
    // The first successful read is no change, whatever the initial value of privateIP_.
    changed = privateIPRead_ && address != privateIP_;
    restart = changed && networkSwitch_;
  }
  if (changed) {
    Poco::Logger::get("root").trace("Private IP Changed...Clearing all Connections");
    if (restart) {
      // Switching off calls this method again. That inner call sees the same change with the
      // switch off, so it logs, stores the new address and does not restart. Switching on then
      // finds the address unchanged, which ends the recursion.
      networkEnable(false);
      pause_(std::chrono::milliseconds(2000));
      networkEnable(true);
    }
  }
  std::lock_guard lock(mutex_);
  privateIP_ = address;
  privateIPRead_ = true;
}

std::string NetworkManager::getCachedPublicIP() {
  std::lock_guard lock(mutex_);
  return publicIP_;
}

void NetworkManager::updateCachedPublicIP(const std::string& address) {
  std::lock_guard lock(mutex_);
  publicIP_ = address;
}

bool NetworkManager::ipAuthRecordAdd(const IPData& record) {
  if (!isProfileLoggedIn()) return false;
  Misc::ConfigDb* db = Misc::activeConfigDb();
  // The database decides first; a record it refuses never reaches the cached list, which keeps the
  // two in step.
  if (!db || !db->ipAuthRecordAdd(record)) return false;
  std::lock_guard lock(mutex_);
  (record.getAllowDeny() == 1 ? allowList_ : blockList_).push_back(record);
  return true;
}

bool NetworkManager::ipAuthRecordRemove(const IPData& record) {
  if (!isProfileLoggedIn()) return false;
  Misc::ConfigDb* db = Misc::activeConfigDb();
  if (!db || !db->ipAuthRecordDelete(record)) return false;
  std::lock_guard lock(mutex_);
  // An allowDeny value of 1 selects the allow list, any other value the block list, as when
  // adding.
  std::vector<IPData>& list = record.getAllowDeny() == 1 ? allowList_ : blockList_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (sameRange(*it, record)) {
      // Erasing invalidates the iterator, so the loop has to end here; one call removes one cached
      // record at most.
      list.erase(it);
      break;
    }
  }
  // The database row is gone, so the call succeeds even when no cached record matched.
  return true;
}

bool NetworkManager::ipAuthRecordsGet(std::vector<IPData>& records, unsigned int allowDeny) {
  if (!isProfileLoggedIn()) return false;
  Misc::ConfigDb* db = Misc::activeConfigDb();
  // Reads the database and not the cached lists, so it needs no lock.
  return db && db->ipAuthRecordCollectionGet(records, allowDeny);
}

bool NetworkManager::isIPBlocked(const Poco::Net::IPAddress& address) {
  // Comes before the profile and list checks, so local callers get through even with an empty
  // allow list.
  if (address.isLoopback()) return false;
  if (!isProfileLoggedIn()) return false;
  // Read on every call, so a changed flag counts at once, while changed records count only once
  // they are in the cached lists.
  const bool allowAll = config_.getConfigValue("PROFILE", "IPAllowAll", "0") == "1";
  std::lock_guard lock(mutex_);
  if (allowAll) {
    for (IPData& record : blockList_) {
      if (record.isIPBlocked(address)) return true;
    }
    return false;
  }
  for (IPData& record : allowList_) {
    if (record.isIPAllowed(address)) return false;
  }
  // Without the flag the default is to block: an empty allow list blocks every address that
  // reaches this point.
  return true;
}

void NetworkManager::addAppExRecord(const std::string& name, const std::string& host, int port) {
  std::lock_guard lock(mutex_);
  // Does nothing for a name already present; to replace a record, remove it first.
  appRecords_.emplace(name, AppExInfo(host, port));
}

bool NetworkManager::getAppExRecord(const std::string& name, std::string& host, int& port) {
  std::lock_guard lock(mutex_);
  auto it = appRecords_.find(name);
  // On failure host and port keep what the caller put in.
  if (it == appRecords_.end()) return false;
  host = it->second.getHost();
  port = it->second.getPort();
  return true;
}

void NetworkManager::removeAppExRecord(const std::string& name) {
  std::lock_guard lock(mutex_);
  appRecords_.erase(name);
}

}  // namespace Nelvor::Data
