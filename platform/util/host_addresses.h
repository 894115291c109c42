// util/host_addresses.h: under which local address this machine's web interface is reached.
//
// The candidates are the first address of each network interface that is up and has an IP
// address, when that address is IPv4, not loopback, not 0.0.0.0 and not "0.*": first the private
// ones (10/8, 172.16/12, 192.168/16), then the others, each group in interface order, numbered
// from 0. The setting "NetworkInterface" chooses one by number. Stateless; any thread.
#pragma once

#include <Poco/Net/IPAddress.h>

#include <functional>
#include <string>
#include <vector>

namespace Nelvor::Util {

// One interface that is up: its addresses in the system's order.
struct InterfaceAddresses {
  std::string name;
  std::vector<Poco::Net::IPAddress> addresses;
};

// Lists the interfaces that are up and have an IP address; a Poco::Exception reports failure.
using InterfaceLister = std::function<std::vector<InterfaceAddresses>()>;
// Replaces the system's interface list (tests fill their own); an empty lister restores it.
void setInterfaceLister(InterfaceLister lister);

// The candidate numbered by "NetworkInterface"; "127.0.0.1" with `loopback` set when no candidate
// has that number; the empty text when there are no interfaces. False when listing fails.
bool getPrivateIPAddress(std::string& address, bool& loopback);
// "<interfaces>" + one "<interface><selected>0|1</selected><address>…</address><numinterface>n
// </numinterface></interface>" per candidate + "</interfaces>". False, with the empty document,
// when listing fails.
bool getPrivateIPAddressXML(std::string& xml);

}  // namespace Nelvor::Util
