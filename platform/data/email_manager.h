// data/email_manager.h: sends e-mail through the account service.
//
// The account service delivers the message: the manager checks it, then posts it as a form
// (operation "sendemail", signed with the logged-in profile's peer id and account token) to the
// service at the setting "DSBaseURL", always over TLS. A process may send at most 20 messages
// until a whole day has passed without one; a call refused by that limit is not counted, every
// other call is, whether it is then sent or not.
//
// Thread-safety: any thread may call sendEmail. The limit check and the count happen together
// under the manager's lock; the checks and the network exchange run outside it, so a slow
// service does not hold other callers.
#pragma once

#include <mutex>
#include <string>

#include "platform/util/limit_tracker.h"

namespace Nelvor::Data {

class EmailManager {
 public:
  EmailManager();
  EmailManager(const EmailManager&) = delete;
  EmailManager& operator=(const EmailManager&) = delete;

  // Sends one message; `replyTo` may be empty. True when the service confirmed it; otherwise
  // `error` holds the reason (empty when the service gave no usable answer twice).
  bool sendEmail(const std::string& fromName, const std::string& toEmail,
                 const std::string& subject, const std::string& body, const std::string& replyTo,
                 std::string& error, bool isHtml);

 private:
  enum class Outcome { kSent, kRefused, kNoAnswer };

  // One request to the service.
  Outcome submitEmail(const std::string& fromName, const std::string& toEmail,
                      const std::string& subject, const std::string& body,
                      const std::string& replyTo, std::string& error, bool isHtml);

  Util::LimitTracker tracker;
  std::mutex mutex_;  // guards tracker
};

}  // namespace Nelvor::Data
