// util/public_address.h: the address under which the logged-in profile is reached from outside,
// and the announcement of this device to the device directory service.
//
// Both functions read the shared settings and managers through their own accessors and keep no
// state, so any thread may call them. registerNelvor blocks its caller for the network exchange
// (one session, made by HTTPClient: 10-second time-out per step, the profile's proxy, TLS when
// the directory address's scheme is "https" in any case, with the chain and host name verified).
#pragma once

#include <string>

#include "platform/data/peer_id.h"

namespace Nelvor::Misc {
class IniConfigManager;
}

namespace Nelvor::Util {

// The device directory's built-in address (a reserved name: a deployment passes its own).
inline constexpr const char* kDefaultDeviceDirectoryURL =
    "https://devices.nelvor.invalid/api/ip/init.php";

// The customisation value "CustomURL" when it is set; otherwise
// "<scheme>://<name>.<address>[:<port>]" of the logged-in profile's peer id
// "<name>[~...]@<address>": through the relay (when it is enabled) https or http as the relay says
// and no port; else https when the web access runs over HTTPS (ProfileManager::isHTTPS), http
// otherwise, and the profile manager's HTTP port unless it is the scheme's default. Empty on error
// (logged on "root").
std::string getPublicBaseURL();

// Announces the device to the directory at `url` (the built-in address when empty): a URL-encoded
// POST of "plugid" (see deviceIdentifier), "plugprivateip" (the network manager's cached private
// address, or "127.0.0.1" unless `usePrivate`), "httpport" (the setting "HttpPort"), "httpmode"
// ("1" when the web access runs over HTTPS) and "tag" (left out when empty). True only when the
// directory answers 200 with a reply envelope whose result is 1. Never throws.
bool registerNelvor(bool usePrivate, const std::string& tag, const std::string& url = "");

namespace detail {

// What the public base URL is made of.
struct PublicAddressFacts {
  std::string customURL;
  Data::PeerID peer;
  bool relayEnabled = false;
  bool relayIsHTTPS = false;
  bool https = false;
  int httpPort = 0;
};
std::string publicBaseURL(const PublicAddressFacts& facts);

// The device's identifier: the hardware address `macId` when it is not empty; else the value kept
// in the ini database under "Settings"/"GENPLUGID"; else a new random UUID, kept there at once
// (when there is an ini database) so that later runs give the same.
std::string deviceIdentifier(const std::string& macId, Misc::IniConfigManager* ini);

}  // namespace detail

}  // namespace Nelvor::Util
