#include "orchestrator/tenants/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <vector>

namespace hx::orchestrator::http {
namespace {

std::once_flag g_init;

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 401 Unauthorized").
std::size_t WriteHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string rest(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
    *static_cast<std::string*>(out) = rest;
  }
  return size * n;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = FromHex(s[i + 1]), b = FromHex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

hx::Result<Response> Do(const Request& request) {
  std::call_once(g_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return hx::Fail(hx::kInternal, "cannot make an HTTP client");
  Response response;
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.status_line);
  if (!request.user.empty() || !request.password.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
  }
  if (!request.body.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // The URL may carry credentials: name the method only.
    auto code = rc == CURLE_OPERATION_TIMEDOUT ? hx::kTimeout : hx::kUnavailable;
    return hx::Fail(code, request.method + " request failed: " + curl_easy_strerror(rc));
  }
  if (response.status_line.empty()) response.status_line = std::to_string(response.status);
  return response;
}

hx::Result<std::string> JoinUrl(std::string_view base, std::string_view path) {
  auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 ||
      scheme_end + 3 >= base.size())
    return hx::Fail(hx::kInvalidArgument, "invalid URL: missing scheme or host");
  auto path_start = base.find('/', scheme_end + 3);
  std::string head(base.substr(0, path_start));
  std::string joined = path_start == std::string_view::npos
                           ? std::string()
                           : std::string(base.substr(path_start));
  joined += "/";
  joined += path;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    auto next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string seg = joined.substr(pos, next - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out = head;
  for (const auto& p : parts) out += "/" + p;
  if (parts.empty()) out += "/";
  return out;
}

std::string EscapePathSegment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

UserInfo SplitUserInfo(std::string_view url) {
  UserInfo info{"", "", std::string(url)};
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return info;
  auto host_start = scheme_end + 3;
  auto host_end = url.find_first_of("/?#", host_start);
  auto authority = url.substr(host_start, host_end == std::string_view::npos
                                              ? std::string_view::npos
                                              : host_end - host_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return info;
  auto creds = authority.substr(0, at);
  auto colon = creds.find(':');
  info.user = Unescape(creds.substr(0, colon));
  if (colon != std::string_view::npos) info.password = Unescape(creds.substr(colon + 1));
  info.rest = std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
  return info;
}

}  // namespace hx::orchestrator::http
