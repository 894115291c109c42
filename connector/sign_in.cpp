// Log-in flows of the connector: guest log-in, the secret question, two-factor log-in and device
// access. No log-in body is ever written to the log: each carries a password, a digest, an
// answer, a device code or a one-time code with its token.
#include <Poco/Environment.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/Stopwatch.h>
#include <Poco/XML/XMLException.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "connector/hx_connector.h"
#include "connector/reply_headers.h"
#include "connector/uri_encoding.h"

namespace Harbex {

namespace {

// The log-in mode: a decimal integer within 32 bits (an optional sign, digits, nothing else);
// any other text counts as 0.
int loginModeOf(const std::string& text) {
  std::size_t at = 0;
  bool negative = false;
  // Reads the sign and steps past it in one go; without a sign, at stays on the first character.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Reached for an empty text and for a lone "+" or "-".
  if (at == text.size()) return 0;
  long long value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return 0;
    value = value * 10 + (text[at] - '0');
    // Testing after each digit keeps value far below the 64-bit limit, however long the text is.
    // 2147483648 itself must pass here, since it is valid with a minus sign.
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  // Sorts out the one value let through above that does not fit: "2147483648" gives 0, while
  // "-2147483648" is kept.
  if (value > 2147483647LL) return 0;
  return static_cast<int>(value);
}

// The class name of an exception, readable ("Poco::Net::ConnectionRefusedException").
std::string classNameOf(const Poco::Exception& e) {
  const char* raw = e.className();
  int status = 0;
  // __cxa_demangle returns memory from malloc, so the pointer releases it with std::free and not
  // with delete.
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  // If the name cannot be made readable, the raw one is used, so the result is never taken from a
  // null pointer.
  return status == 0 && readable ? std::string(readable.get()) : std::string(raw);
}

}  // namespace

// Returns the reply's record if there is exactly one. With none or several it logs countLine,
// dumps the parsed data and returns null, so callers must test the result before reading fields
// from it.
RecordPtr singleRecord(const HXXmlHandler& handler, const std::string& countLine) {
  const RecordList records = handler.getRecordList();
  if (records.size() == 1) return records.front();
  Poco::Logger& log = Poco::Logger::get("root");
  log.error(countLine);
  handler.dumpData(&log);
  return nullptr;
}

// The common start of the log-in requests. The caller adds the form and the reply reader.
HXConnector::RequestSpec HXConnector::loginPost(const char* member, const char* path) {
  RequestSpec spec;
  spec.member = member;
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = path;
  spec.timeoutSeconds = 20;
  // These requests are what creates the session, so they must be allowed without one.
  spec.requireLogin = false;
  spec.clearLastError = true;
  // Set explicitly to keep the body out of the log. A method that replaces it, as doRemoteLogin
  // does, must not put form fields into it.
  spec.bodyLog = "";
  return spec;
}

// The order matters: do2FALogin reads the display name as element 2. That name is followed by the
// machine name in brackets, for example "Desk (host1)". A missing client type is sent as "0".
std::vector<std::pair<std::string, std::string>> HXConnector::clientIdentityFields() const {
  return {
      {"remote_client_id", configValue("RMC_CLIENT_ID")},
      {"remote_client_api_level", "4"},
      {"remote_client_disp_name",
       configValue("RMC_CLIENT_DISP_NAME") + " (" + Poco::Environment::nodeName() + ")"},
      {"remote_client_app_version", configValue("RMC_CLIENT_APP_VERSION")},
      {"remote_client_os_type", configValue("RMC_CLIENT_OS_TYPE")},
      {"remote_client_os_version", configValue("RMC_CLIENT_OS_VERSION")},
      {"remote_client_type",
       hasConfigKey("RMC_CLIENT_TYPE") ? configValue("RMC_CLIENT_TYPE") : "0"},
  };
}

// Stores the exception for the caller after logging it: the class name goes to lastExceptionName,
// a readable text to lastErrorMessage. XML errors get a fixed text, since parser details say
// little to a user.
void HXConnector::noteLoginException(const std::string& logLine, const Poco::Exception& e) {
  logger().error(logLine);
  lastExceptionName = classNameOf(e);
  // The cast on a pointer yields null for other types instead of throwing.
  if (dynamic_cast<const Poco::XML::XMLException*>(&e) != nullptr) {
    lastErrorMessage = "Invalid response, check Server.";
  } else {
    lastErrorMessage = e.displayText();
  }
}

// Makes the handler for failed log-in requests. With keep set, as in doGuestLogin, the exception
// is also stored through noteLoginException; otherwise it is just logged.
std::function<void(std::exception_ptr)> HXConnector::loginExceptionHandler(bool keep) {
  return [this, keep](std::exception_ptr caught) {
    try {
      // Throwing the stored exception again is the way to get back at its type. The handler deals
      // with Poco exceptions; other types pass through it.
      std::rethrow_exception(caught);
    } catch (const Poco::Exception& e) {
      if (keep) {
        noteLoginException(e.displayText(), e);
      } else {
        logger().error(e.displayText());
      }
    }
  };
}

// Ignores its argument and performs the guest log-in from the loaded configuration. A Poco
// exception that leaves doGuestLogin is logged and becomes false.
bool HXConnector::Authenticate(const std::string& /*unused*/) {
  Poco::Logger& log = logger();
  log.trace("Harbex::HXConnector::Authenticate");
  if (configMaps.empty()) {
    log.error("No configuration data loaded. Authentication cannot be performed");
    return false;
  }
  try {
    return doGuestLogin();
  } catch (const Poco::Exception& e) {
    log.error(e.displayText());
    return false;
  }
}

// Logs in with either a device code or a password, depending on the configured mode. Besides the
// return value, the outcome is left in the state flags, which tell whether a second factor, a new
// device authorization or a refreshed code is needed.
bool HXConnector::doGuestLogin() {
  Poco::Logger& log = logger();
  Poco::Stopwatch watch;
  watch.start();
  // The returned text is dropped on purpose: the call clears an old message, also for the early
  // returns below that never send a request.
  takeLastErrorMessage();

  RequestSpec spec = loginPost("doGuestLogin", "/core/loginguest");
  spec.form.emplace_back("userid", configValue("profile"));
  const int mode = loginModeOf(configValue("loginmode"));
  // A mode text that is no valid number counts as 0 and so leads to the password branch.
  if (mode != 0) {
    // Tests for the key first and for an empty value next, so the two cases get different log
    // lines.
    if (!hasConfigKey("devauthcode")) {
      log.error("Cannot find plain text key for Guest Login");
      return false;
    }
    if (configValue("devauthcode").empty()) {
      log.error("No dev auth code available");
      return false;
    }
    spec.form.emplace_back("dsc", configValue("devauthcode"));
  } else {
    if (configValue("password").empty()) {
      log.error("Cannot find plain text key for Guest Login");
      return false;
    }
    spec.form.emplace_back("password", configValue("password"));
  }
  for (auto& field : clientIdentityFields()) spec.form.push_back(std::move(field));

  // The flags are reset in this hook and not at the top of the method, so a return for a missing
  // code or password leaves them as they were.
  spec.prepare = [this](Poco::Net::HTTPRequest&) {
    loggedIn = loginFailed = twoFactorRequired = false;
    deviceAuthRequired = authCodeTimedOut = authCodeInvalid = false;
  };
  spec.onException = loginExceptionHandler(true);
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response, Poco::Net::HTTPSession&) {
    HXXmlHandler handler("command");
    parseReply(in, handler);
    // Stopped after the parse, so the logged time covers the reading of the reply too.
    watch.stop();
    log.debug("Harbex::HXConnector::doGuestLogin : Elapsed time = " + elapsedSeconds(watch) +
              " secs");
    const RecordPtr record = singleRecord(
        handler,
        "Unexpected XML response for loginguest. More than the expected records received!");
    if (!record) return false;
    const std::string result = recordField(*record, "result");
    const std::string message = recordField(*record, "message");
    if (result == "1") {
      loggedIn = true;
      // Taken from the same reply that confirms the log-in, so the connector holds the cookies of
      // the new session.
      cookies = replyCookies(response);
      return true;
    }
    if (result == "3") {
      log.information("TWO FA Required");
      twoFactorRequired = true;
      // Kept because do2FALogin sends this text back as its token.
      twoFactorMessage = message;
    } else if (result == "10") {
      log.information("Authentication code timed out (Requires user to refresh login in browser)");
      authCodeTimedOut = true;
    } else if (result == "0" && mode == 1) {
      // Result 0 means an invalid code just in mode 1. In another mode the same result falls
      // through to the general failure below, which sets loginFailed and keeps the server's
      // message.
      log.information("Authorization code is invalid. Required re authorization flow");
      deviceAuthRequired = true;
      authCodeInvalid = true;
    } else {
      log.error("Guest Login failed. " + std::string(" result=") + result + " message: " + message);
      loginFailed = true;
      lastErrorMessage = message;
    }
    return false;
  };
  return runRequest(spec);
}

bool HXConnector::getAuthenticationInfo(bool& profileDiffers) {
  RequestSpec spec;
  spec.member = "getAuthenticationInfo";
  spec.path = "/core/getauthenticationinfo";
  spec.timeoutSeconds = 20;
  spec.requireLogin = false;
  spec.exceptionSeparator = ": Caught Exception ";
  spec.recordTag = "info";
  spec.onRecords = [this, &profileDiffers](const HXXmlHandler& handler) {
    const RecordPtr record = singleRecord(
        handler, "Unexpected XML response for getauthenticationinfo. Record count other than 1!");
    if (!record) return false;
    // Set only when the reply has exactly one record; on failure the caller's value is unchanged.
    // A profile of "b" against a configured "a" gives true.
    profileDiffers = recordField(*record, "profile") != configValue("profile");
    return true;
  };
  return runRequest(spec);
}

// Answers a secret question with the configured answer. The server may reply with another
// question, so this method and parseLoginResponse can call each other several times before the
// first call returns.
bool HXConnector::doRemoteLogin(const std::string& question) {
  Poco::Logger& log = logger();
  // The first question of a chain starts the count; the questions that follow it arrive
  // through parseLoginResponse while this call is still running.
  const bool outermost = secretQuestionsAnswered == 0;
  // Counted before sending, because parseLoginResponse compares the count with the limit while the
  // request below is still running. The first question makes it 1, a follow-up question 2.
  ++secretQuestionsAnswered;
  loginFailed = false;
  log.trace("Harbex::HXConnector::doRemoteLogin");
  log.information(
      "Harbex::HXConnector::doRemoteLogin: Server requires remote answer for question " + question);

  RequestSpec spec = loginPost("doRemoteLogin", "/core/authenticateprofile");
  spec.clearLastError = false;  // parseLoginResponse clears it
  // A configured digest takes precedence; otherwise the digest is computed from the password, so
  // the plain password is not sent.
  spec.form = {{"secretqn", question},
               {"secretans", configValue("remoteans")},
               {"password", hasConfigKey("sha1password") ? configValue("sha1password")
                                                         : sha1Hex(configValue("password"))}};
  // The answer and the password digest stay out of the log: only the address is written.
  spec.bodyLog = getServerURL() + spec.path;
  spec.readBody = [this](std::istream& in, const Poco::Net::HTTPResponse& response, Poco::Net::HTTPSession&) {
    return parseLoginResponse(in, response);
  };
  const bool result = runRequest(spec);
  // Inner calls must leave the count alone. If they reset it, a chain of questions would start
  // again from zero and never reach the limit.
  if (outermost) secretQuestionsAnswered = 0;
  return result;
}

// Translates a log-in reply into the connector's state and returns whether it is logged in. It
// clears the previous error first, then acts on the result: 1 is success, 2 a secret question, 3 a
// request for a second factor, anything else a failure.
bool HXConnector::parseLoginResponse(std::istream& in, const Poco::Net::HTTPResponse& response) {
  Poco::Logger& log = logger();
  const std::string logName = "Harbex::HXConnector::parseLoginResponse";
  takeLastErrorMessage();
  loginFailed = false;
  try {
    log.trace(std::to_string(static_cast<int>(response.getStatus())) + " " + response.getReason());
    HXXmlHandler handler("command");
    parseReply(in, handler);
    const RecordPtr record = singleRecord(
        handler, logName + " : Unexpected XML response. More than the expected records received!");
    if (!record) {
      // Without a single record the log-in counts as failed, and the value returned is false.
      loggedIn = false;
      loginFailed = true;
      return loggedIn;
    }
    const std::string result = recordField(*record, "result");
    const std::string message = recordField(*record, "message");
    if (result == "1") {
      log.trace("Login successful!");
      loggedIn = true;
      cookies = replyCookies(response);
    } else if (result == "2" && secretQuestionsAnswered < kMaxSecretQuestions) {
      // The return value is not needed: the nested reply has set loggedIn by the time this
      // returns, and the return below reads it.
      doRemoteLogin(message);
    } else if (result == "2") {
      // Every question gets the same configured answer: a server that keeps asking would be
      // asked without end. The log-in gives up after a few questions in a row.
      log.error(logName + ": Login failed. Secret question asked again after " +
                std::to_string(secretQuestionsAnswered) + " answers");
      loggedIn = false;
      loginFailed = true;
    } else if (result == "3") {
      log.information(logName + " : 2FA response required");
      twoFactorMessage = message;
      loggedIn = false;
      // Not counted as a failure: loginFailed stays false, and the log-in can go on with
      // do2FALogin.
      twoFactorRequired = true;
    } else {
      log.error(logName + ": Login failed. " + " result=" + result + " message: " + message);
      lastErrorMessage = message;
      loggedIn = false;
      loginFailed = true;
    }
    return loggedIn;
  } catch (const Poco::Exception& e) {
    // The exception goes to the log only; lastErrorMessage stays cleared.
    log.error(logName + " : Caught Exception " + e.displayText());
    return false;
  }
}

// Completes a log-in that stopped with result 3. It relies on twoFactorMessage from that reply,
// which serves as the token, so it must follow such a log-in.
bool HXConnector::do2FALogin(const std::string& code) {
  Poco::Logger& log = logger();
  // The body holds the one-time code and the two-factor token: like every log-in body, it is
  // never logged.
  RequestSpec spec = loginPost("do2FALogin", "/core/2falogin");
  spec.form = {{"userid", configValue("profile")}, {"code", code}, {"token", twoFactorMessage}};
  const auto identity = clientIdentityFields();
  // Element 2 is the display name in the order fixed by clientIdentityFields.
  log.debug(" RMC Display Name = " + identity[2].second);
  spec.form.insert(spec.form.end(), identity.begin(), identity.end());
  spec.logStatus = true;
  spec.onException = loginExceptionHandler(false);
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response, Poco::Net::HTTPSession&) {
    HXXmlHandler handler("command");
    parseReply(in, handler);
    const RecordPtr record = singleRecord(
        handler, "Unexpected XML response for 2falogin. More than the expected records received!");
    if (!record) return false;
    const std::string result = recordField(*record, "result");
    const std::string message = recordField(*record, "message");
    if (result == "1") {
      log.trace("2FA Login successful!");
      loggedIn = true;
      cookies = replyCookies(response);
      return true;
    }
    log.error("2FA login failed. " + std::string(" result=") + result + " message: " + message);
    // The refusal text is kept for the caller, whereas an exception in this request is just
    // logged.
    lastErrorMessage = message;
    loggedIn = false;
    loginFailed = true;
    return false;
  };
  return runRequest(spec);
}

// Asks the server to authorize this device. True means that the request was accepted, not that the
// connector is logged in: loggedIn is false after any single-record reply.
bool HXConnector::requestDeviceAccess() {
  Poco::Logger& log = logger();
  RequestSpec spec = loginPost("requestDeviceAccess", "/core/requestdeviceaccess");
  spec.form = {{"userid", configValue("profile")}};
  for (auto& field : clientIdentityFields()) spec.form.push_back(std::move(field));
  spec.onException = loginExceptionHandler(false);
  spec.recordTag = "command";
  spec.onRecords = [&](const HXXmlHandler& handler) {
    const RecordPtr record = singleRecord(
        handler,
        "Unexpected XML response for loginguest. More than the expected records received!");
    if (!record) return false;
    const std::string result = recordField(*record, "result");
    const std::string message = recordField(*record, "message");
    // Stored before the result is tested, so the server's text is available after success as well.
    lastErrorMessage = message;
    authCodeTimedOut = authCodeInvalid = false;
    loggedIn = false;
    if (result == "2" || result == "1") {
      log.debug(result == "2" ? "Authorization submitted. Admin Approval Required first"
                              : "Authorization submitted. Require User Auth code");
      deviceAuthRequired = true;
      // Result 2 means an administrator must approve first; result 1 needs just the user's code
      // and sets this to false.
      adminApprovalRequired = result == "2";
      loginFailed = twoFactorRequired = false;
      return true;
    }
    log.error("Authorization  failed. " + std::string(" result=") + result +
              " message: " + message);
    // Any other result is a failure; deviceAuthRequired and adminApprovalRequired keep their
    // earlier values.
    loginFailed = true;
    return false;
  };
  return runRequest(spec);
}

}  // namespace Harbex
