/*
 * Fills the fields of a guest record, whose id stays 0 until setUserID when built without one, and
 * joins id and escaped name into one XML element.
 */
#include "platform/data/guest_user.h"

#include "platform/misc/xml_text.h"

namespace Nelvor::Data {

GuestUser::GuestUser(const std::string& name, const std::string& password)
    : m_userName(name), m_password(password) {}

GuestUser::GuestUser(int id, const std::string& name, const std::string& password)
    : m_userId(id), m_userName(name), m_password(password) {}

std::string GuestUser::toXML() const {
  return "<user><userid>" + std::to_string(m_userId) + "</userid><username>" +
         Misc::encodeXml(m_userName) + "</username></user>";
}

}  // namespace Nelvor::Data
