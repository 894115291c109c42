#include "connector/reply_headers.h"

#include <Poco/Net/NameValueCollection.h>
#include <Poco/URI.h>

namespace Harbex {

namespace {

// The path and query of a redirect target exactly as the server wrote them: the escapes in them
// (a signed target's "%2F" among them) must reach the target unchanged. Nothing for a target
// relative to the current path, which only a resolution can give.
std::optional<std::string> rawPathAndQuery(const std::string& location) {
  std::string raw = location.substr(0, location.find('#'));
  std::size_t start = 0;
  if (const auto scheme = raw.find("://");
      scheme != std::string::npos && raw.find_first_of("/?") > scheme) {
    start = raw.find_first_of("/?", scheme + 3);
    if (start == std::string::npos) return "/";
  } else if (raw.starts_with("//")) {
    start = raw.find_first_of("/?", 2);
    if (start == std::string::npos) return "/";
  } else if (!raw.starts_with("/")) {
    return std::nullopt;
  }
  raw.erase(0, start);
  return raw.starts_with("?") ? "/" + raw : raw;
}

}  // namespace

std::vector<Poco::Net::HTTPCookie> replyCookies(const Poco::Net::HTTPResponse& response) {
  std::vector<Poco::Net::HTTPCookie> fresh;
  response.getCookies(fresh);
  return fresh;
}

void setSessionCookies(Poco::Net::HTTPRequest& request,
                       const std::vector<Poco::Net::HTTPCookie>& cookies) {
  if (cookies.empty()) return;
  Poco::Net::NameValueCollection jar;
  for (const auto& cookie : cookies) jar.add(cookie.getName(), cookie.getValue());
  request.setCookies(jar);
}

RedirectTarget redirectTarget(const std::string& serverUrl, const std::string& location) {
  const Poco::URI server(serverUrl);
  Poco::URI target(server);
  target.resolve(location);
  return {target.toString(), rawPathAndQuery(location).value_or(target.getPathEtc()),
          target.getHost() == server.getHost() &&
              !(server.getScheme() == "https" && target.getScheme() != "https")};
}

std::optional<std::string> lanServerUrl(const std::string& serverUrl, const std::string& location,
                                        bool* leavesHttps) {
  if (leavesHttps != nullptr) *leavesHttps = false;
  const std::string rest = location.substr(0, location.find("/ui/core/index.html"));
  if (rest.empty()) return std::nullopt;
  if (Poco::URI(serverUrl).getScheme() == "https" && Poco::URI(rest).getScheme() != "https") {
    if (leavesHttps != nullptr) *leavesHttps = true;
    return std::nullopt;
  }
  return rest;
}

}  // namespace Harbex
