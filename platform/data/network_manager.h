// data/network_manager.h: the platform's network state: the network switch and online flag, the
// web access level, the UPnP and relay switches and what their services report, the cached
// private and public addresses, the speed limit, the IP allow and block lists with the rule that
// blocks a remote address, and the host and port records plug-ins share.
//
// Switches live in the logged-in profile's CONFIG table or in configex.xml; the manager keeps a
// cached copy and tells the services concerned ("UPnPService", "corerelayservice",
// "CoreNetworkService") by message. Operations marked "gated" do nothing, and gated getters give
// false or 0, while no profile is logged in (the registered profile session says so).
//
// Thread-safety: every operation may be called from any thread. The manager's one mutex guards
// its cached state; it is never held while a message is posted, while the profile database is
// read or written, or across the pause of a network restart.
#pragma once

#include <Poco/Net/IPAddress.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/data/config_manager.h"
#include "platform/data/ip_data.h"
#include "platform/data/records.h"

namespace Nelvor::Defs {
enum HTTPAccessLevel : int { HTTP_ACCESS_NONE = 0, HTTP_ACCESS_LOCAL = 1, HTTP_ACCESS_ALL = 10 };
}  // namespace Nelvor::Defs

namespace Nelvor::Data {

class NetworkManager {
 public:
  // How the manager waits between switching the network off and on again; tests pass their own.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  explicit NetworkManager(Pause pause = {});
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // The network switch from "NetworkAccess" and the web access level from "WebAccess".
  void loadProfileSettings();
  // Run at every profile log-in: forgets the UPnP and relay switches and the relay texts, and
  // reloads the IP lists from the newly opened profile (the online flag stays as it is).
  void resetCachedState();

  bool isOnline();
  // Reloads both IP lists from the profile (empty without one) and sets the online flag.
  void loadIPAuthLists();
  // Marks the IP lists not loaded: clears the online flag, as setOffline does.
  void invalidateIPAuthLists();
  void setOffline();

  bool networkEnable();
  // Stores a changed switch in "NetworkAccess", re-reads the private address and posts
  // BOOT_NETWORK_ENABLE_EVENT or BOOT_NETWORK_DISABLE_EVENT; an unchanged switch does nothing.
  void networkEnable(bool enable);
  Defs::HTTPAccessLevel HTTPAccess();
  // Stores the level and writes "WebAccess" ("all", "none" or "local").
  void HTTPAccess(Defs::HTTPAccessLevel level);

  // Gated. The getter reads UPNP/EnableUPnP once after each reset and consumes a stored "1".
  bool UPnPEnable();
  void UPnPEnable(bool enable);
  bool UPnPActive();
  void UPnPActive(bool active);
  // Gated. The getter reads corerelayservice/EnableRelay (default "1") once after each reset.
  bool relayEnable();
  void relayEnable(bool enable, bool clearRelayAddress = false);
  bool relayActive();
  void relayActive(bool active);
  bool relayIsHTTPS();
  void relayIsHTTPS(bool https);
  std::string relayStatus();
  void relayStatus(const std::string& status);
  std::string relayExpiry();
  void relayExpiry(const std::string& expiry);
  std::string relayAddressIP();
  void relayAddressIP(const std::string& address);
  void setLastUsedRelayIP(const std::string& address);
  void clearLastUsedRelayIP();

  // Gated. NETWORK/NetworkSpeedLimit; the setter also sends NETWORKLIMIT.
  unsigned int networkSpeedLimit();
  void networkSpeedLimit(unsigned int limit);

  // The cached private address, read first when it never was.
  std::string getCachedPrivateIP();
  // Re-reads the private address; a change after the first read restarts a running network.
  void updateCachedPrivateIP();
  std::string getCachedPublicIP();
  void updateCachedPublicIP(const std::string& address);

  // Gated. The database's IP records, kept in step with the cached lists.
  bool ipAuthRecordAdd(const IPData& record);
  bool ipAuthRecordRemove(const IPData& record);
  bool ipAuthRecordsGet(std::vector<IPData>& records, unsigned int allowDeny);
  // Never for a loopback address or without a profile; with PROFILE/IPAllowAll "1" when a block
  // record matches; otherwise unless an allow record matches.
  bool isIPBlocked(const Poco::Net::IPAddress& address);

  // Host and port records by name; an existing name keeps its first record.
  void addAppExRecord(const std::string& name, const std::string& host, int port);
  bool getAppExRecord(const std::string& name, std::string& host, int& port);
  void removeAppExRecord(const std::string& name);

 private:
  void reloadIPAuthLists();

  Pause pause_;
  ConfigManager config_;
  std::mutex mutex_;
  bool online_ = false;
  bool networkSwitch_ = true;
  int upnpSwitch_ = -1;
  bool upnpActive_ = false;
  int relaySwitch_ = -1;
  bool relayActive_ = false;
  Defs::HTTPAccessLevel webAccess_ = Defs::HTTP_ACCESS_LOCAL;
  std::vector<IPData> allowList_;
  std::vector<IPData> blockList_;
  std::string privateIP_ = "127.0.0.1";
  bool privateIPRead_ = false;
  std::string relayStatus_;
  std::string relayExpiry_;
  std::string publicIP_;
  bool relayHTTPS_ = false;
  std::string relayAddress_;
  std::map<std::string, AppExInfo> appRecords_;
};

}  // namespace Nelvor::Data
