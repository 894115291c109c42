#include "platform/util/host_addresses.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetworkInterface.h>

#include <mutex>

#include "platform/data/exception.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"

namespace Nelvor::Util {

namespace {

std::mutex listerMutex;
InterfaceLister installedLister;

std::vector<InterfaceAddresses> systemInterfaces() {
  std::vector<InterfaceAddresses> result;
  for (const Poco::Net::NetworkInterface& nic : Poco::Net::NetworkInterface::list(true, true)) {
    InterfaceAddresses entry{nic.name(), {}};
    for (const auto& address : nic.addressList()) {
      entry.addresses.push_back(address.get<Poco::Net::NetworkInterface::IP_ADDRESS>());
    }
    result.push_back(std::move(entry));
  }
  return result;
}

std::vector<InterfaceAddresses> listInterfaces() {
  InterfaceLister lister;
  {
    std::lock_guard lock(listerMutex);
    lister = installedLister;
  }
  return lister ? lister() : systemInterfaces();
}

int configuredInterface() {
  try {
    return Nelvor::Settings()->getSetting("NetworkInterface").getInt();
  } catch (const Nelvor::Exception&) {
    return 0;  // the setting's default
  }
}

// The candidates in number order.
std::vector<std::string> candidates(const std::vector<InterfaceAddresses>& interfaces) {
  std::vector<std::string> privateOnes;
  std::vector<std::string> publicOnes;
  for (const InterfaceAddresses& nic : interfaces) {
    if (nic.addresses.empty()) continue;
    const Poco::Net::IPAddress& first = nic.addresses.front();
    if (first.family() != Poco::Net::IPAddress::IPv4 || first.isLoopback() || first.isWildcard()) {
      continue;
    }
    const std::string text = first.toString();
    if (text.rfind("0.", 0) == 0) continue;
    (first.isSiteLocal() ? privateOnes : publicOnes).push_back(text);
  }
  privateOnes.insert(privateOnes.end(), publicOnes.begin(), publicOnes.end());
  return privateOnes;
}

}  // namespace

void setInterfaceLister(InterfaceLister lister) {
  std::lock_guard lock(listerMutex);
  installedLister = std::move(lister);
}

bool getPrivateIPAddress(std::string& address, bool& loopback) {
  address.clear();
  loopback = false;
  const int wanted = configuredInterface();
  try {
    const std::vector<InterfaceAddresses> interfaces = listInterfaces();
    const std::vector<std::string> found = candidates(interfaces);
    if (wanted >= 0 && static_cast<std::size_t>(wanted) < found.size()) {
      address = found[static_cast<std::size_t>(wanted)];
    } else if (!interfaces.empty()) {
      address = "127.0.0.1";
      loopback = true;
      Poco::Logger::get("root").trace("Using IP Address : " + address);
    }
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

bool getPrivateIPAddressXML(std::string& xml) {
  xml = "<interfaces></interfaces>";
  const int wanted = configuredInterface();
  try {
    const std::vector<std::string> found = candidates(listInterfaces());
    std::string document = "<interfaces>";
    for (std::size_t i = 0; i < found.size(); ++i) {
      document += "<interface><selected>";
      document += static_cast<int>(i) == wanted ? "1" : "0";
      document += "</selected><address>" + found[i] + "</address><numinterface>" +
                  std::to_string(i) + "</numinterface></interface>";
    }
    xml = document + "</interfaces>";
    Poco::Logger::get("root").trace("InterfaceList : " + xml);
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

}  // namespace Nelvor::Util
