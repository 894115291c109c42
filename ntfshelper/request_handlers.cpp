#include "ntfshelper/request_handlers.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <cstdlib>
#include <string_view>

#include "ntfshelper/helper_log.h"
#include "ntfshelper/query_form.h"
#include "os/system_info.h"
#include "pkg/http/secret.h"
#include "platform/misc/xml_text.h"

namespace {

using Poco::Net::HTMLForm;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// The logger of the requests, looked up once (a look-up takes the library's lock of all loggers).
Poco::Logger& helperLogger() {
  static Poco::Logger& logger = Poco::Logger::get("HxNtfs");
  return logger;
}

void sendXml(HTTPServerResponse& response, const std::string& body) {
  response.setStatus(HTTPResponse::HTTP_OK);
  response.setContentType("text/xml");
  response.setKeepAlive(false);
  response.send() << body;
}

// The query string of the raw target, read as a form. The target outlives the form.
QueryForm readQuery(const HTTPServerRequest& request) {
  return QueryForm(queryOfTarget(request.getURI()));
}

// The helper-key rule: a configured key, equal byte for byte, compared in constant time.
bool keyMatches(const std::string& given, const HelperSettings& settings) {
  return !settings.helperKey.empty() && hx::http::ConstantTimeEquals(given, settings.helperKey);
}

std::string status(bool result) { return result ? "1" : "0"; }

}  // namespace

bool parsesAsUri(const std::string& target) {
  // Of a target that begins with "/", the library's parser decodes the path and the fragment and
  // keeps the query as written: only a broken percent escape outside the query can fail it.
  if (target.starts_with('/')) {
    const std::size_t query = target.find_first_of("?#");
    const std::size_t fragment = target.find('#');
    if (target.find('%') >= query && fragment == std::string::npos) return true;
  }
  try {
    Poco::URI parsed(target);
  } catch (const Poco::SyntaxException&) {
    return false;
  }
  return true;
}

RequestHandlerFactory::RequestHandlerFactory(HelperContext& context) : context_(context) {}

Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createRequestHandler(
    const HTTPServerRequest& request) {
  const std::string& target = request.getURI();
  if (!parsesAsUri(target)) return new Core404RequestHandler(context_);
  const auto startsWith = [&](const char* prefix) { return target.starts_with(prefix); };
  if (target == "/") return new Core404RequestHandler(context_);
  if (startsWith("/checkmulti")) return new CoreCheckMultiRequestHandler(context_);
  if (startsWith("/check")) return new CoreCheckRequestHandler(context_);
  if (startsWith("/status")) return new CoreStatusRequestHandler(context_);
  if (startsWith("/setowner")) return new CoreSetOwnerRequestHandler(context_);
  if (startsWith("/locked")) return new CoreIsLockedRequestHandler(context_);
  if (startsWith("/filelock")) return new CoreFileLockRequestHandler(context_);
  return new Core404RequestHandler(context_);
}

std::string rightsOfPath(HelperContext& context, const std::string& path, const std::string& user,
                         const std::string& logPrefix, std::string& mapped) {
  const std::string key = path + "," + user;
  mapped = mapRequestPath(path, context.pathMap);
  std::string text;
  std::string_view how;
  if (auto cached = context.rightsCache.get(key)) {
    text = std::move(*cached);
    how = " cached: ";
  } else {
    text = context.rights.getUserRights(mapped, user);
    if (!text.empty()) context.rightsCache.add(key, text);
    how = " returned: ";
  }
  std::string line;
  line.reserve(logPrefix.size() + user.size() + mapped.size() + how.size() + text.size() + 16);
  line.append(logPrefix).append("name: ").append(user).append(" path: ").append(mapped);
  line.append(how).append(text);
  logLine(helperLogger(), Poco::Message::PRIO_TRACE, line);
  return text;
}

void CoreCheckRequestHandler::handleRequest(HTTPServerRequest& request,
                                            HTTPServerResponse& response) {
  std::string text;
  try {
    const QueryForm form = readQuery(request);
    const std::string path = form.get("path");
    const std::string user = form.get("user");
    std::string mapped;
    text = rightsOfPath(context_, path, user, "", mapped);
  } catch (...) {
    // The watchdog's probe and other incomplete requests get the empty rights text.
  }
  static constexpr std::string_view kHead = "<ntfscheck><result><perm>";
  static constexpr std::string_view kTail = "</perm><status>ok</status><version>";
  static constexpr std::string_view kEnd = "</version></result></ntfscheck>";
  std::string body;
  body.reserve(kHead.size() + text.size() + kTail.size() + sizeof kHelperProtocolVersion +
               kEnd.size());
  body.append(kHead).append(text).append(kTail).append(kHelperProtocolVersion).append(kEnd);
  sendXml(response, body);
}

void CoreCheckMultiRequestHandler::handleRequest(HTTPServerRequest& request,
                                                 HTTPServerResponse& response) {
  // The body's bound, by its declared length before anything is read, and as it is read.
  const auto tooLarge = [&response] {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE);
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send();
  };
  if (request.hasContentLength() &&
      request.getContentLength64() > static_cast<Poco::Int64>(kMaxCheckMultiBody)) {
    return tooLarge();
  }
  std::string doc = std::string("<ntfscheck><meta><version>") + kHelperProtocolVersion +
                    "</version></meta><result>";
  try {
    std::string body;
    std::istream& in = request.stream();
    char chunk[16 * 1024];
    while (in && body.size() <= kMaxCheckMultiBody) {
      in.read(chunk, sizeof chunk);
      body.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (body.size() > kMaxCheckMultiBody) return tooLarge();
    HTMLForm form;
    form.setFieldLimit(0);
    form.read(body);
    const std::string user = form.get("user");
    const int count = std::atoi(form.get("count").c_str());
    doc += "<count>" + std::to_string(count) + "</count>";
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      std::string mapped;
      const std::string text =
          rightsOfPath(context_, form.get("path" + n), user, "multicheck: ", mapped);
      doc += "<permpath_" + n + ">" + Nelvor::Misc::encodeXmlPath(mapped) + "</permpath_" + n +
             "><permstatus_" + n + ">" + text + "</permstatus_" + n + ">";
    }
  } catch (const Poco::Exception& e) {
    helperLogger().error("Unknown Exception in Multi Check " + e.displayText());
  } catch (const std::exception& e) {
    helperLogger().error(std::string("Unknown Exception in Multi Check ") + e.what());
  } catch (...) {
    helperLogger().error("Unknown Exception in Multi Check ");
  }
  sendXml(response, doc + "</result></ntfscheck>");
}

void CoreStatusRequestHandler::handleRequest(HTTPServerRequest&, HTTPServerResponse& response) {
  try {
    auto account = hx::os::DefaultSystemInfo().ProcessAccountName();
    const HelperContext::Realtime realtime = context_.realtime();
    std::string body = std::string("<helperstatus><meta><version>") + kHelperProtocolVersion +
                       "</version><realtime>" + realtime.flag + "</realtime><username>" +
                       Nelvor::Misc::encodeXmlPath(account ? *account : std::string()) +
                       "</username><filelocks>" + std::to_string(context_.locks.size()) +
                       "</filelocks></meta>";
    if (realtime.worker) body += realtime.worker->statusText();
    sendXml(response, body + "</helperstatus>");
  } catch (...) {
    // What was written is what the caller gets.
  }
}

void CoreSetOwnerRequestHandler::handleRequest(HTTPServerRequest& request,
                                               HTTPServerResponse& response) {
  bool result = false;
  try {
    const QueryForm form = readQuery(request);
    const std::string path = form.get("path");
    const std::string user = form.get("user");
    if (!keyMatches(form.get("key"), context_.settings)) throw Poco::InvalidAccessException("key");
    result = context_.rights.setOwner(path, user);
    logLine(helperLogger(), Poco::Message::PRIO_TRACE, "setowner: name: " + user + " path: " + path +
                         " result: " + status(result));
  } catch (...) {
    helperLogger().error("setowner: Malformed Set Owner Request, Check Helper Key ");
    result = false;
  }
  sendXml(response,
          "<ntfssetowner><result><status>" + status(result) + "</status></result></ntfssetowner>");
}

void CoreIsLockedRequestHandler::handleRequest(HTTPServerRequest& request,
                                               HTTPServerResponse& response) {
  bool result = false;
  try {
    const QueryForm form = readQuery(request);
    const std::string path = form.get("path");
    if (!keyMatches(form.get("key"), context_.settings)) throw Poco::InvalidAccessException("key");
    result = context_.locks.probe(path);
    logLine(helperLogger(), Poco::Message::PRIO_TRACE, "islocked:  path: " + path + " result: " + status(result));
  } catch (...) {
    helperLogger().error("locked: Malformed Request Check Helper Key ");
    result = false;
  }
  sendXml(response, "<locked><result><status>" + status(result) + "</status></result></locked>");
}

void CoreFileLockRequestHandler::handleRequest(HTTPServerRequest& request,
                                               HTTPServerResponse& response) {
  bool result = false;
  std::string lockStatus;
  try {
    const QueryForm form = readQuery(request);
    const std::string path = form.get("path");
    const std::string op = form.get("op");
    const std::string context = form.get("context");
    if (!keyMatches(form.get("key"), context_.settings)) throw Poco::InvalidAccessException("key");
    bool allowRead = form.get("allowread", "1") != "0";
    if (op == "lock") {
      result = context_.locks.lock(path, context, allowRead);
    } else if (op == "unlock") {
      result = context_.locks.unlock(path);
    } else if (op == "status") {
      result = context_.locks.getLockStatus(path, allowRead, lockStatus);
    }
    logLine(helperLogger(), Poco::Message::PRIO_TRACE, "filelock op:" + op + " path: " + path + " context: " + context +
                         " allowread: " + status(allowRead) + " result: " + status(result) +
                         " lockstatus: " + lockStatus);
  } catch (...) {
    helperLogger().error("filelock operation: Malformed Request, Check Helper Key ");
    result = false;
    lockStatus.clear();
  }
  sendXml(response, "<filelock><result><status>" + status(result) + "</status><lockstatus>" +
                        lockStatus + "</lockstatus></result></filelock>");
}

void Core404RequestHandler::handleRequest(HTTPServerRequest&, HTTPServerResponse& response) {
  try {
    response.setStatus(HTTPResponse::HTTP_NOT_FOUND);
    response.setContentType("text/html");
    response.setKeepAlive(false);
    response.send() << "404 Sorry, Page Not Found!";
  } catch (...) {
    // What was written is what the caller gets.
  }
}
