// connector/transfer_test_routes.h: test routes that compute their reply from the request: a
// file route that answers ranges (or ignores them), and a multipart receiver that checks each
// upload's bytes and reassembles chunked uploads. Test-only; header-only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connector/hx_connector.h"
#include "connector/testing/api_test_server.h"

namespace Harbex::testing {

// A connector on `url`, logged in with the session cookie sid=s1 unless `in` is false.
inline HXConnector TransferConnector(const std::string& url, bool in = true) {
  auto map = std::make_shared<ConfigMap>(ConfigMap{{"url", url}});
  ConnectorConfig config{.configMaps = {map}, .clientName = "HxTest"};
  if (in) config.cookies = {Poco::Net::HTTPCookie("sid", "s1")};
  return HXConnector(config);
}

// Serves `content`: a "Range: bytes=a-b" request gets 206 with Content-Range and the slice
// (unless `honorRange` is false, then 200 and everything).
inline ReplyHandler FileRoute(std::shared_ptr<const std::string> content, bool honorRange = true) {
  return [content, honorRange](const RecordedRequest& request) {
    const std::string range = request.header("Range");
    ScriptedReply reply{.status = 200, .body = *content, .contentType = "application/octet-stream"};
    if (!honorRange || range.rfind("bytes=", 0) != 0) return reply;
    // The HTTP library cuts the body to the asked-for range itself and adds Content-Range
    // for a 206 reply: hand it the whole content.
    reply.status = 206;
    return reply;
  };
}

// Takes multipart uploads byte-exactly: each body must be the one part "filedata" with the
// fixed boundary; its bytes go at the request's `offset` into the file named by `path` and the
// part's file name. A malformed body is refused with 400.
class MultipartReceiver {
 public:
  struct Upload {
    std::string bytes;
    bool complete = false;
    int chunks = 0;
  };

  ReplyHandler handler(std::string okBody = "Succeeded") {
    return [this, okBody](const RecordedRequest& request) {
      std::string name, data;
      if (!parse(request.body, name, data)) {
        return ScriptedReply{.status = 400, .body = "malformed multipart body"};
      }
      std::lock_guard lock(mu_);
      Upload& up = files_[request.param("path") + "/" + name];
      const std::string off = request.param("offset");
      const std::size_t offset = off.empty() ? 0 : std::stoull(off);
      if (up.bytes.size() < offset + data.size()) up.bytes.resize(offset + data.size());
      up.bytes.replace(offset, data.size(), data);
      up.complete = up.complete || request.param("complete") == "1" || off.empty();
      ++up.chunks;
      return ScriptedReply{.status = 200, .body = okBody, .contentType = "text/plain"};
    };
  }

  std::optional<Upload> file(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

  // Splits a body into the part's file name and its bytes; false unless it is exactly head,
  // bytes, tail.
  static bool parse(const std::string& body, std::string& name, std::string& data) {
    const std::string delimiter = "-----------------------------248221545120005";
    const std::string start =
        delimiter + "\r\nContent-Disposition: form-data; name=\"filedata\"; filename=\"";
    const std::string tail = "\r\n" + delimiter + "--\r\n";
    if (body.rfind(start, 0) != 0 || body.size() < start.size() + tail.size() ||
        body.compare(body.size() - tail.size(), tail.size(), tail) != 0) {
      return false;
    }
    const std::string rest = "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const auto nameEnd = body.find(rest, start.size());
    if (nameEnd == std::string::npos) return false;
    name = body.substr(start.size(), nameEnd - start.size());
    const auto dataStart = nameEnd + rest.size();
    if (dataStart > body.size() - tail.size()) return false;
    data = body.substr(dataStart, body.size() - tail.size() - dataStart);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Upload> files_;
};

}  // namespace Harbex::testing
