// connector/reply_headers.h: what the client takes from the headers of the server's replies:
// the session cookies it sends back with later requests, and where a redirect leads.
//
// Pure functions over POCO's messages and URIs; safe from any thread.
#pragma once

#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <optional>
#include <string>
#include <vector>

namespace Harbex {

// The cookies of a reply's Set-Cookie headers, in their order.
std::vector<Poco::Net::HTTPCookie> replyCookies(const Poco::Net::HTTPResponse& response);

// Puts the session cookies into the request's Cookie header (name=value pairs); without cookies
// the request gets no Cookie header at all, not an empty one.
void setSessionCookies(Poco::Net::HTTPRequest& request,
                       const std::vector<Poco::Net::HTTPCookie>& cookies);

// Where a download's redirect leads, resolved against the server's URL.
struct RedirectTarget {
  std::string url;   // the whole target, for the session
  std::string path;  // the path and query as the location wrote them, escapes and all
  // The session cookies go along only to the server's own host, never from https down to http.
  bool sendCookies = false;
};
// Throws POCO's exception for a server URL or location that is no URI.
RedirectTarget redirectTarget(const std::string& serverUrl, const std::string& location);

// The server address a LAN detection adopts from its redirect location: the location up to
// "/ui/core/index.html". Nothing when that leaves nothing, or when it would leave https (every
// later request, log-in bodies and cookies included, would go in the clear); `leavesHttps` then
// tells which. Throws POCO's exception for a server URL or location that is no URI.
std::optional<std::string> lanServerUrl(const std::string& serverUrl, const std::string& location,
                                        bool* leavesHttps = nullptr);

}  // namespace Harbex
