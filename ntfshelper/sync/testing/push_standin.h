// ntfshelper/sync/testing/push_standin.h: the PHP CLI's built-in server on loopback with the
// stand-in receiver script, for tests of the change push. The process ends with the object.
#pragma once

#include <Poco/Base64Decoder.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Process.h>
#include <Poco/Thread.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/testenv/certs.h"

namespace Nelvor::Sync::fixtures {

// How often `what` occurs in `text`.
inline int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

struct PushedRequest {
  std::string uri;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string body;
};

class PushStandIn {
 public:
  PushStandIn() {
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    port_ = probe.address().port();
    probe.close();
    Poco::Process::Env env;
    env["HX_STANDIN_DIR"] = dir_.str();
    handle_.emplace(
        Poco::Process::launch("php", {"-S", "127.0.0.1:" + std::to_string(port_), HX_SYNC_STANDIN},
                              dir_.str(), nullptr, nullptr, nullptr, env));
    for (int i = 0; i < 200; ++i) {
      try {
        Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port_));
        return;
      } catch (...) {
        Poco::Thread::sleep(25);
      }
    }
  }
  ~PushStandIn() {
    if (handle_) {
      Poco::Process::kill(*handle_);
      handle_->wait();
    }
  }
  // The server URL that makes the stand-in answer in `mode`.
  std::string url(const std::string& mode = "accept") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode;
  }
  int port() const { return port_; }
  std::vector<PushedRequest> requests() const {
    std::vector<PushedRequest> out;
    std::ifstream in(dir_.path() / "requests.log");
    std::string line;
    while (std::getline(in, line)) {
      Poco::JSON::Parser parser;
      auto obj = parser.parse(line).extract<Poco::JSON::Object::Ptr>();
      PushedRequest r;
      r.uri = obj->getValue<std::string>("uri");
      r.method = obj->getValue<std::string>("method");
      if (auto h = obj->getObject("headers")) {
        for (const auto& [k, v] : *h) r.headers[k] = v.toString();
      }
      std::istringstream encoded(obj->getValue<std::string>("body"));
      Poco::Base64Decoder decoder(encoded);
      std::ostringstream decoded;
      decoded << decoder.rdbuf();
      r.body = decoded.str();
      out.push_back(r);
    }
    return out;
  }
  void clear() const { std::ofstream(dir_.path() / "requests.log", std::ios::trunc); }

 private:
  hx::testenv::TestFolder dir_{"push-standin"};
  int port_ = 0;
  std::optional<Poco::ProcessHandle> handle_;
};

}  // namespace Nelvor::Sync::fixtures
