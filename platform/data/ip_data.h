// data/ip_data.h: one entry of the profile's IP allow or deny list.
//
// An entry is a single address (the end is the any-address) or a range start..end. Addresses
// order IPv4 before IPv6, IPv6 by scope and then numerically; an entry never matches an
// address of the other family. A value class.
#pragma once

#include <Poco/Net/IPAddress.h>

#include <string>

namespace Nelvor::Data {

class IPData {
 public:
  IPData(const std::string& type, const Poco::Net::IPAddress& start,
         const Poco::Net::IPAddress& end, unsigned int allowDeny);

  const std::string& getIPType() const { return m_ipType; }
  Poco::Net::IPAddress getIPStart() const { return m_ipStart; }
  Poco::Net::IPAddress getIPEnd() const { return m_ipEnd; }
  unsigned int getAllowDeny() const { return m_allowDeny; }
  // The end as stored: the empty text for the any-address.
  std::string getIPEndText() const;

  // For allow entries only (an assertion otherwise).
  bool isIPAllowed(const Poco::Net::IPAddress& address);
  // For deny entries only (an assertion otherwise).
  bool isIPBlocked(const Poco::Net::IPAddress& address);

  // Three-way comparison in the order above.
  static int compare(const Poco::Net::IPAddress& a, const Poco::Net::IPAddress& b);

 private:
  bool matches(const Poco::Net::IPAddress& address) const;

  std::string m_ipType;
  Poco::Net::IPAddress m_ipStart;
  Poco::Net::IPAddress m_ipEnd;
  unsigned int m_allowDeny;
  bool m_allow;
};

}  // namespace Nelvor::Data
