/*
 * Issues and checks ticket numbers under one lock.
 */
#include "platform/util/single_user_box_office.h"

namespace Nelvor::Util {

std::int32_t SingleUserBoxOffice::getTicket() {
  Poco::FastMutex::ScopedLock lock(mutex);
  // Comparing before adding avoids overflow, and restarting at 1 means 0 is never issued.
  ticket = ticket >= kLastTicket ? 1 : ticket + 1;
  return ticket;
}

bool SingleUserBoxOffice::isTicketValid(std::int32_t number) {
  Poco::FastMutex::ScopedLock lock(mutex);
  return number == ticket;
}

}  // namespace Nelvor::Util
