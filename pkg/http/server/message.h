// pkg/http/server/message.h: a request as a handler sees it and the response it fills in.
//
// Header names compare without regard to case; a header may come more than once. A response
// whose handler sets no status answers 200 (404 where no route matched).
#pragma once

#include <map>
#include <regex>
#include <string>
#include <string_view>

namespace hx::http {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;   // as sent ("GET", "POST", ...)
  std::string target;   // the request target as sent, query included
  std::string path;     // the target's path, percent-decoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Headers headers;
  std::string body;
  Params params;  // the query's parameters, decoded
  // The groups of the route pattern that matched `path` (they point into `path`).
  std::smatch matches;
  std::string remote_addr;
  int remote_port = -1;

  bool has_header(const std::string& key) const;
  // The id-th value of the header; empty when there is none.
  std::string get_header_value(const std::string& key, std::size_t id = 0) const;
  bool has_param(const std::string& key) const;
  std::string get_param_value(const std::string& key) const;
};

struct Response {
  int status = -1;  // -1: not set by the handler
  Headers headers;
  std::string body;

  bool has_header(const std::string& key) const;
  std::string get_header_value(const std::string& key) const;
  // Adds the header; a name or value with CR, LF or NUL is dropped (no header injection).
  void set_header(const std::string& key, const std::string& value);
  // The body and its Content-Type (replacing an earlier one).
  void set_content(std::string body, const std::string& content_type);
  // A redirect to `url` (status 3xx; 302 for any other status given).
  void set_redirect(const std::string& url, int status = 302);
};

// The text of a percent-encoded URL part; with `plus_as_space`, "+" is a blank (a query's form).
// A "%" not followed by two hexadecimal digits stays as it is.
std::string DecodeUrl(std::string_view text, bool plus_as_space);
// "a=1&b=x%20y" as its parameters, in order.
Params ParseQuery(std::string_view query);
// "k=v&k2=v2" of the parameters, encoded for a query.
std::string QueryText(const Params& params);
// "OK", "Not Found", ...; "Unknown" for a status without a name here.
const char* StatusReason(int status);

}  // namespace hx::http
