#include "platform/data/ip_data.h"

#include <Poco/Bugcheck.h>

#include <cstring>

namespace Nelvor::Data {

IPData::IPData(const std::string& type, const Poco::Net::IPAddress& start,
               const Poco::Net::IPAddress& end, unsigned int allowDeny)
    : m_ipType(type),
      m_ipStart(start),
      m_ipEnd(end),
      m_allowDeny(allowDeny),
      m_allow(allowDeny != 0) {}

std::string IPData::getIPEndText() const {
  return m_ipEnd.isWildcard() ? std::string() : m_ipEnd.toString();
}

int IPData::compare(const Poco::Net::IPAddress& a, const Poco::Net::IPAddress& b) {
  const bool a6 = a.family() == Poco::Net::IPAddress::IPv6;
  const bool b6 = b.family() == Poco::Net::IPAddress::IPv6;
  if (a6 != b6) return a6 ? 1 : -1;
  if (a6 && a.scope() != b.scope()) return a.scope() < b.scope() ? -1 : 1;
  const int bytes = std::memcmp(a.addr(), b.addr(), a.length());
  return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

bool IPData::matches(const Poco::Net::IPAddress& address) const {
  if (m_ipEnd.isWildcard()) return compare(address, m_ipStart) == 0;
  return compare(m_ipStart, address) <= 0 && compare(address, m_ipEnd) <= 0;
}

bool IPData::isIPAllowed(const Poco::Net::IPAddress& address) {
  poco_assert(m_allow);
  return matches(address);
}

bool IPData::isIPBlocked(const Poco::Net::IPAddress& address) {
  poco_assert(!m_allow);
  return matches(address);
}

}  // namespace Nelvor::Data
