// orchestrator/tenants/http_client.h: a small blocking HTTP client for the broker's management
// API (basic authentication, one time limit for the whole exchange, body included).
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::orchestrator::http {

struct Response {
  long status = 0;
  std::string status_line;  // code and reason, e.g. "401 Unauthorized"
  std::string body;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::string user;
  std::string password;
  std::string body;  // sent as application/json when not empty
  std::chrono::milliseconds timeout{5000};
};

hx::Result<Response> Do(const Request& request);

// `base` joined with `path`: one "/" between them, the path part cleaned of "." and ".."
// segments and repeated slashes. Fails on a base without scheme and host.
hx::Result<std::string> JoinUrl(std::string_view base, std::string_view path);

// `text` percent-encoded as one path segment (unreserved characters kept, "/" as "%2F").
std::string EscapePathSegment(std::string_view text);

// The user information of an URL (`scheme://user:password@host...`), percent-decoded; empty
// texts when there is none. `rest` is the URL without it.
struct UserInfo {
  std::string user;
  std::string password;
  std::string rest;
};
UserInfo SplitUserInfo(std::string_view url);

}  // namespace hx::orchestrator::http
