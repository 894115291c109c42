// The profile manager's requests to the account service: id check, id registration and id
// recovery, and the e-mail update and profile reset of the profile details. The service answers
// with the reply envelope; for registration and recovery its message is the account token, so
// those replies are logged by status and result only.
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "platform/data/profile_manager.h"
#include "platform/data/variant.h"
#include "platform/misc/config_db.h"
#include "platform/misc/customization_manager.h"
#include "platform/misc/singletons.h"
#include "platform/util/checksums.h"
#include "platform/util/http.h"
#include "platform/util/http_client.h"
#include "platform/util/po_manager.h"

namespace Nelvor::Data {

using Util::HTTP;
using Util::HTTPClient;

namespace {

// Poco::Logger::get hands back one shared logger per name. The tests capture log lines under this
// exact name, so it must change in both places or not at all.
Poco::Logger& logger() { return Poco::Logger::get("UserManager"); }

std::string translate(const std::string& key) { return Nelvor::PoManager()->getTranslation(key); }

// The deployment's "OEMTag" customisation value; empty when there is none.
std::string oemTag() {
  // An exception from the lookup or from getString ends in the same empty string as a missing
  // value, so registration goes on without a tag instead of failing.
  try {
    if (VariantField* tag = Nelvor::CustomizationManager()->getCustomizationValue("OEMTag")) {
      return tag->getString();
    }
  } catch (...) {
  }
  return "";
}

// A reply read as the envelope. A well-formed one replaces `message` by its message (empty when
// it has none); anything else leaves `message` as it was.
struct Envelope {
  bool wellFormed = false;
  bool result = false;
};
Envelope readEnvelope(const std::string& body, std::string& message) {
  Envelope envelope;
  std::string type;
  // Parsing goes into a local, so a body that fails to parse cannot leave half-read text in the
  // caller's string.
  std::string text;
  envelope.wellFormed = HTTP::parseXMLResult(body, type, envelope.result, text);
  if (envelope.wellFormed) message = std::move(text);
  return envelope;
}

// A reply as the log may show it: its status and result, never its message.
std::string summary(int status, const Envelope& envelope) {
  // A parsed reply gives for example "HTTP 200, result 1"; a body that does not parse gives "HTTP
  // 500, not an envelope".
  std::string text = "HTTP " + std::to_string(status);
  if (!envelope.wellFormed) return text + ", not an envelope";
  return text + ", result " + (envelope.result ? "1" : "0");
}

// Shared by the GET and the POST requests, so that they all ask for TLS.
HTTPClient::Options accountServiceOptions(const ProfileManager* profiles) {
  return HTTPClient::Options{.forceTls = true, .profiles = profiles};
}

}  // namespace

// Runs the check once more only if the first run returned 0. The second return value is dropped,
// so the caller gets whatever the last run left in `reply`. The inner call locks m_mutex again on
// the same thread, so the mutex has to be recursive; this holds for the other nested calls here
// too.
std::string ProfileManager::checkID(const std::string& id) {
  std::lock_guard lock(m_mutex);
  std::string reply;
  if (checkID(id, false, reply) == 0) checkID(id, true, reply);
  return reply;
}

// Returns 1 for status 200 with a well-formed envelope, otherwise 0, and sets `reply` in both
// cases. The id is lowered before it is encoded, which leaves the escapes themselves untouched.
int ProfileManager::checkID(const std::string& id, bool /*retry*/, std::string& reply) {
  std::lock_guard lock(m_mutex);
  // The id is outside input: encoded, so that it cannot add fields to the query.
  const std::string url = HTTPClient::accountServiceURL() +
                          "?op=checkid&id=" + HTTPClient::encodeValue(Poco::toLower(id));
  logger().trace("CheckID URL  " + url);
  auto answer = HTTPClient::attempt(logger(), "Failed to CheckID ", [&] {
    return HTTPClient::get(url, accountServiceOptions(this));
  });
  // Without an answer the caller still gets an envelope, built here with result 0, so it can read
  // both cases the same way.
  if (!answer) {
    reply = HTTP::getXMLResult("checkid", 0, translate("failed to checkid"));
    return 0;
  }
  // Set before the status check: after 404 and then 500 "broken", the caller sees "broken".
  reply = answer->body;
  logger().information("CheckID for " + id + " Sent : Response: " + reply);
  if (answer->status != 200) return 0;
  std::string message;
  // The envelope's own result is not consulted. "ID in use" with result 0 is a full answer,
  // returns 1 and is not asked again.
  return readEnvelope(reply, message).wellFormed ? 1 : 0;
}

// Returns 1 with the account token in `token`, 2 for a refusal with a text to show, and 0 when
// there was no usable answer. The HTTP status does not decide: a well-formed envelope sent with
// status 500 still counts.
int ProfileManager::doCreateProfile(const std::string& id, const std::string& email,
                                    std::string& token, bool /*retry*/) {
  std::lock_guard lock(m_mutex);
  std::string url = HTTPClient::accountServiceURL() +
                    "?op=createid&id=" + HTTPClient::encodeValue(id) +
                    "&email=" + HTTPClient::encodeValue(email);
  if (const std::string tag = oemTag(); !tag.empty()) url += "&tag=" + tag;
  auto answer = HTTPClient::attempt(logger(), "Failed to createID ", [&] {
    return HTTPClient::get(url, accountServiceOptions(this));
  });
  if (!answer) {
    token = translate("Failed to Create ID. Check if you are connect to the Internet");
    return 0;
  }
  // `token` first receives the raw service message; the checks below either keep it as the token
  // or replace it by a translated text.
  const Envelope envelope = readEnvelope(answer->body, token);
  logger().trace("CreateID Sent : Response: " + summary(answer->status, envelope));
  if (!envelope.wellFormed) return 0;
  // Compared with the untranslated service text and before the result is looked at, so "ID in use"
  // is a refusal even with result 1.
  if (token == "ID in use") {
    token = translate("The ID you entered is already in use. Please choose an another ID.");
    return 2;
  }
  // Result 1 without a message brings no token, so it is handled like a refusal.
  if (!envelope.result || token.empty()) {
    token = translate("Failed to Create ID. DS Rejected Request");
    return 2;
  }
  logger().information("CreateID Success!");
  return 1;
}

bool ProfileManager::createProfileOnline(const std::string& id, const std::string& email,
                                         std::string& token) {
  std::lock_guard lock(m_mutex);
  int result = doCreateProfile(id, email, token, false);
  // Only 0 is repeated; a refusal (2) is final. The string is emptied first because a second reply
  // that does not parse leaves it untouched, and the first run's text would otherwise survive.
  if (result == 0) {
    token.clear();
    result = doCreateProfile(id, email, token, true);
  }
  return result == 1;
}

// Same return values as doCreateProfile, but on a refusal `token` holds the service's own message,
// and a reply that does not parse leaves it unchanged.
int ProfileManager::doRecoverProfile(const std::string& id, const std::string& email,
                                     const std::string& recoveryToken, std::string& token) {
  std::lock_guard lock(m_mutex);
  Poco::URI target(HTTPClient::accountServiceURL());
  // The fields travel in the POST body, so any query in the configured URL is dropped.
  target.setQuery("");
  Poco::Net::HTMLForm form;
  form.add("email", HTTPClient::encodeValue(email));
  form.add("id", Poco::toLower(id));
  form.add("token", recoveryToken);
  form.add("op", "recoverprofile");
  auto answer = HTTPClient::attempt(logger(), "Failed to recoverID ", [&] {
    return HTTPClient::postForm(target.toString(), form, accountServiceOptions(this));
  });
  if (!answer) {
    token = translate("Failed to Recover ID. Check if you are connect to the Internet");
    return 0;
  }
  const Envelope envelope = readEnvelope(answer->body, token);
  logger().trace("Recover ID Sent : Response: " + summary(answer->status, envelope));
  if (!envelope.wellFormed) return 0;
  if (!envelope.result) return 2;
  if (token.empty()) {
    token = translate("Failed to Recover ID.");
    return 2;
  }
  logger().information("RecoverID Success!");
  return 1;
}

// ---- account-service updates of the profile details --------------------------------------

int ProfileManager::accountFormRequest(Poco::Net::HTMLForm& form, const AccountFormTexts& texts,
                                       std::string& message) {
  // Common path of updateEmail and resetProfile: 1 accepted, 2 refused, 0 no usable answer.
  // `message` is written only when there is no answer or on a refusal; a status other than 200 or
  // an unreadable body leaves it as it was.
  std::lock_guard lock(m_mutex);
  Poco::URI target(HTTPClient::accountServiceURL());
  target.setQuery("");
  auto answer = HTTPClient::attempt(logger(), texts.failed, [&] {
    return HTTPClient::postForm(target.toString(), form, accountServiceOptions(this));
  });
  if (!answer) {
    message = translate(texts.disconnected);
    return 0;
  }
  if (answer->status != 200) {
    logger().error("ProfileManager: Bad HTTP Get Status");
    return 0;
  }
  logger().information(texts.sent + answer->body);
  // Kept apart from `message`, so the text of an accepted reply does not reach the caller.
  std::string reason;
  const Envelope envelope = readEnvelope(answer->body, reason);
  if (!envelope.wellFormed) return 0;
  if (envelope.result) return 1;
  logger().information(texts.refused + reason);
  message = reason;
  return 2;
}

int ProfileManager::updateEmail(const std::string& email, std::string& message) {
  std::lock_guard lock(m_mutex);
  const std::string accountToken = m_db->getConfigValue("LOOKUP", "AUTHTOKEN", "");
  Poco::Net::HTMLForm form;
  form.add("email", HTTPClient::encodeValue(email));
  form.add("id", getPeerID().getIdText());
  // The stored token is sent as its SHA-1 hash. Without one the field stays empty, since hashing
  // an empty string would yield a value that looks like a real hash.
  form.add("token", accountToken.empty() ? "" : Util::getSHA1Hash(accountToken));
  form.add("op", "updateemail");
  // The texts are matched by position: reply log prefix, refusal log prefix, failure log prefix,
  // then the message shown when there is no answer.
  return accountFormRequest(form,
                            {"Update Email Sent : Response: ",
                             "Failed Update Email, Server response: ", "Failed to Update Email ",
                             "Failed to Update Email. Check if you are connect to the Internet"},
                            message);
}

int ProfileManager::resetProfile(const std::string& id, const std::string& email,
                                 std::string& message) {
  std::lock_guard lock(m_mutex);
  Poco::Net::HTMLForm form;
  form.add("email", HTTPClient::encodeValue(email));
  // The id comes from the caller and is completed with this manager's domain, whereas updateEmail
  // uses the manager's own peer id.
  form.add("id", PeerID(id, getDomain()).getIdText());
  form.add("op", "resetprofile");
  return accountFormRequest(
      form,
      {"ResetProfile Sent : Response: ", "Failed Reset Profile, Server response: ",
       "Failed Reset Profile ", "Failed Reset Profile. Check if you are connect to the Internet"},
      message);
}

bool ProfileManager::recoverProfileOnline(const std::string& id, const std::string& email,
                                          const std::string& recoveryToken, std::string& token) {
  // One run only, without the repeat of createProfileOnline. Refusal and missing answer both
  // become false, and only `token` can tell them apart.
  std::lock_guard lock(m_mutex);
  return doRecoverProfile(id, email, recoveryToken, token) == 1;
}

}  // namespace Nelvor::Data
