// api/testing/api_probe.h: what the test host and the API probe plug-in (api_probe.dll) share.
//
// The probe is a plug-in module built against the library's public API header only. Its one
// entry point, `hxApiProbeRun`, calls every exported API function at least once, in an order that
// makes each call meaningful (a record is added before it is looked up and removed), and writes
// what each call gave into `results` under the function's name, with its argument types for
// overloaded names ("NetworkManager::relayEnable(bool)"). The host makes the records the probe
// works with, so that the probe itself refers to nothing of the library but the API functions.
#pragma once

#include <Poco/Net/IPAddress.h>

#include <map>
#include <memory>
#include <string>

#include "platform/data/ip_data.h"
#include "platform/data/peer_id.h"

namespace Nelvor::Data {
class Activity;
class Group;
class GuestUser;
}  // namespace Nelvor::Data

namespace hx::testing {

struct ApiProbe {
  // Made by the host.
  std::shared_ptr<Nelvor::Data::Activity> activity;
  std::shared_ptr<Nelvor::Data::Group> group;       // removed with groupMgrGroupRemove
  std::shared_ptr<Nelvor::Data::Group> otherGroup;  // removed with groupRemove
  std::shared_ptr<Nelvor::Data::GuestUser> guest;   // its password as the stored digest
  std::string guestPassword;                        // the password the guest types
  Nelvor::Data::PeerID ownPeer;
  Nelvor::Data::PeerID strangerPeer;  // a peer of no group
  Nelvor::Data::IPData blockRecord{"IPV4", Poco::Net::IPAddress("192.0.2.1"),
                                   Poco::Net::IPAddress("192.0.2.9"), 0};
  Poco::Net::IPAddress blockedAddress{"192.0.2.5"};
  std::string syncDir = "C:\\ProbeSync";
  std::string userDataDir = "C:\\ProbeData";
  std::string urlValue = "C:\\Pictures\\probe.jpg";  // vouched for by a URL query

  // Written by the probe: one entry per API function and overload.
  std::map<std::string, std::string> results;
};

// The probe's entry point, looked up by this name.
using ApiProbeRun = void (*)(ApiProbe& probe);
inline constexpr const char* kApiProbeEntry = "hxApiProbeRun";

}  // namespace hx::testing
