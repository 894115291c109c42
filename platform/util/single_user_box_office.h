// util/single_user_box_office.h: numbered tickets of which only the latest is honoured.
//
// For the host and plug-ins: whoever took the most recent ticket is the one user served.
// Tickets run 1, 2, 3, ... up to 2,147,478,647 and then start again at 1. Any thread.
#pragma once

#include <Poco/Mutex.h>

#include <cstdint>

namespace Nelvor::Util {

class SingleUserBoxOffice {
 public:
  static constexpr std::int32_t kLastTicket = 2147478647;

  SingleUserBoxOffice() = default;
  ~SingleUserBoxOffice() = default;
  SingleUserBoxOffice(const SingleUserBoxOffice&) = delete;
  SingleUserBoxOffice& operator=(const SingleUserBoxOffice&) = delete;

  std::int32_t getTicket();
  // True only for the latest ticket (0 before the first).
  bool isTicketValid(std::int32_t ticket);

 protected:
  std::int32_t ticket = 0;
  Poco::FastMutex mutex;
};

}  // namespace Nelvor::Util
