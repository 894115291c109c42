/*
 * Sends an email by posting a form to the account service, within a limit on attempts. A call
 * first takes one attempt from the tracker, then has its input checked, and only then goes out
 * through submitEmail, which sorts the result into sent, refused or no answer. That outcome
 * decides whether a second try is made. The tracker is the state that calls share, and mutex_
 * guards it.
 */
#include "platform/data/email_manager.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>

#include "platform/data/config_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/system/user_manager.h"
#include "platform/util/checksums.h"
#include "platform/util/http.h"
#include "platform/util/http_client.h"
#include "platform/util/readable_text.h"

namespace Nelvor::Data {

using Util::HTTPClient;

namespace {

// Together these allow 20 attempts per 24 * 60 * 60 = 86400 seconds.
constexpr int kLimit = 20;
constexpr int kPeriodSeconds = 86400;
// Both sizes count bytes, not characters, so text with multi-byte characters reaches them sooner.
// The limit itself still passes: a subject of 120 bytes is accepted, one of 121 is refused.
constexpr std::size_t kMaxSubject = 120;
constexpr std::size_t kMaxBody = 4092;
constexpr const char* kWhere = "Nelvor::Data::EmailManager::sendEmail";

Poco::Logger& logger() { return Poco::Logger::get("UserManager"); }

// Logs the refusal and gives it to the caller.
bool refuse(const char* logPiece, const char* reason, std::string& error) {
  logger().error(std::string(kWhere) + logPiece);
  error = reason;
  // The constant false lets each check log, set the reason and leave in a single return statement.
  return false;
}

}  // namespace

EmailManager::EmailManager() : tracker(kLimit, kPeriodSeconds) {}

bool EmailManager::sendEmail(const std::string& fromName, const std::string& toEmail,
                             const std::string& subject, const std::string& body,
                             const std::string& replyTo, std::string& error, bool isHtml) {
  {
    // Test and use happen under one lock; otherwise two threads could both take the last attempt.
    // The block ends before the network call, so a slow send does not hold up other callers.
    std::lock_guard lock(mutex_);
    if (!tracker.isAllowed()) {
      return refuse(" : Max Email Attempts Reached.",
                    "Email limit exceeded. To prevent spam we are currently limiting the number "
                    "of emails sent per day. To send more email invites try after 24 hrs.",
                    error);
    }
    // Counted before the input checks, so a call refused for a bad address also costs an attempt.
    // The second try further down costs none.
    tracker.use();
  }
  if (!Util::isEmailID(toEmail)) return refuse(" : Bad Email Address", "Bad Email ID", error);
  if (fromName.empty() || toEmail.empty() || subject.empty() || body.empty()) {
    return refuse(" : Empty fromName, ToEmail, Subject, Body", "Empty ToEmail Subject Body", error);
  }
  if (subject.size() > kMaxSubject) return refuse(" : Subject too big", "Subject too big", error);
  if (body.size() > kMaxBody) return refuse(" : Body too big", "Body too big", error);

  Outcome outcome = submitEmail(fromName, toEmail, subject, body, replyTo, error, isHtml);
  // Only a missing or unusable answer is tried again, and only once; a refusal by the service is
  // final. submitEmail sets error just for a refusal, so after two tries without an answer the
  // caller gets false and an empty error.
  if (outcome == Outcome::kNoAnswer) {
    error.clear();
    outcome = submitEmail(fromName, toEmail, subject, body, replyTo, error, isHtml);
  }
  return outcome == Outcome::kSent;
}

EmailManager::Outcome EmailManager::submitEmail(const std::string& fromName,
                                                const std::string& toEmail,
                                                const std::string& subject, const std::string& body,
                                                const std::string& replyTo, std::string& error,
                                                bool isHtml) {
  System::UserManager* owner = Nelvor::UserManager();
  Poco::Net::HTMLForm form;
  form.add("name", HTTPClient::encodeValue(fromName));
  form.add("toemail", HTTPClient::encodeValue(toEmail));
  form.add("subject", HTTPClient::encodeValue(subject));
  form.add("message", HTTPClient::encodeValue(body));
  if (!replyTo.empty()) form.add("replyto", HTTPClient::encodeValue(replyTo));
  form.add("ishtml", isHtml ? "1" : "0");
  form.add("id", owner->getProfileManager()->getPeerID().getIdText());
  // The form carries the SHA-1 digest of the stored token, not the token itself.
  form.add("token",
           Util::getSHA1Hash(owner->getConfigManager()->getConfigValue("LOOKUP", "AUTHTOKEN", "")));
  form.add("op", "sendemail");

  const std::string url = HTTPClient::accountServiceURL();
  auto reply = HTTPClient::attempt(logger(), "Failed to send email: ", [&] {
    return HTTPClient::postForm(url, form, {.forceTls = true, .profiles = nullptr});
  });
  // No reply, a status other than 200 and a body that does not parse all count as no answer, so
  // each of them leads to the second try.
  if (!reply) return Outcome::kNoAnswer;
  if (reply->status != 200) {
    logger().error("EmailManager: Bad HTTP Get Status");
    return Outcome::kNoAnswer;
  }
  logger().information("Email Sent : Response: " + reply->body);
  std::string type;
  std::string message;
  bool sent = false;
  if (!Util::HTTP::parseXMLResult(reply->body, type, sent, message)) return Outcome::kNoAnswer;
  if (sent) return Outcome::kSent;
  logger().information("Failed to send Email, Server response: " + message);
  // The service's own words become the error that the caller of sendEmail sees.
  error = message;
  return Outcome::kRefused;
}

}  // namespace Nelvor::Data
