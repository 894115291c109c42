// testing/http_proxy.h: a loopback HTTP proxy for tests of the profile's proxy settings.
//
// It listens on 127.0.0.1, answers every request with one fixed body and records each request
// target (a proxied request carries the absolute URL). While it lives, the settings
// "HTTPProxyHost" and "HTTPProxyPort" name it; the destructor clears "HTTPProxyHost" again.
// Plain HTTP only: it does not tunnel CONNECT.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace hx::testing {

class RecordingProxy {
 public:
  explicit RecordingProxy(std::string body, std::string contentType = "text/plain");
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  int port() const { return port_; }
  // The request targets received, in order.
  std::vector<std::string> targets() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;  // guarded by mutex_
};

}  // namespace hx::testing
