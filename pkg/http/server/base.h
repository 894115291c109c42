// pkg/http/server/base.h: the start/stop hand-over of a server that serves on one thread and is
// stopped from another. A Stop before Bind makes Bind give up; a Stop between Bind and Serve is
// not lost. `S` is a server with bind_to_port, bind_to_any_port, listen_after_bind, is_running
// and stop: hx::http::Server, or the test servers' HTTP library.
//
// Thread-safety: Bind and Serve run on the serving thread; Stop, Stopped and Port from any.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/errors/error.h"
#include "pkg/http/listen.h"

namespace hx::http {

template <class S>
class BasicBase {
 public:
  // Binds `srv` to `host_port` (port 0: a free one). The port bound; 0 when Stop came first
  // (nothing bound); the address's error, or BindFailure(host_port).
  hx::Result<int> Bind(std::shared_ptr<S> srv, const std::string& host_port) {
    auto address = SplitHostPort(host_port);
    if (!address) return hx::Fail(address.error());
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    const int port = address->port == 0
                         ? srv->bind_to_any_port(address->host)
                         : (srv->bind_to_port(address->host, address->port) ? address->port : -1);
    if (port <= 0) return hx::Fail(BindFailure(host_port));
    port_ = port;
    srv_ = std::move(srv);
    return port;
  }

  // Serves until Stop (true) or until the accept loop fails (false).
  bool Serve() {
    std::shared_ptr<S> srv;
    {
      std::lock_guard lock(mu_);
      srv = srv_;
    }
    const bool served = srv != nullptr && srv->listen_after_bind();
    std::lock_guard lock(mu_);
    done_ = true;
    return served || stopped_;
  }

  // Stops the server gracefully (no new connections, active requests finish). Any time.
  void Stop() {
    std::shared_ptr<S> srv;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      srv = srv_;
    }
    if (!srv) return;
    // A stop before the server has started its accept loop would be lost: wait for the loop (or
    // for Serve to have given up) first. The gap is a few instructions long.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (done_) return;
      }
      if (srv->is_running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    srv->stop();
  }

  bool Stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // The port bound (0 before Bind).
  int Port() const {
    std::lock_guard lock(mu_);
    return port_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<S> srv_;  // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
  bool done_ = false;       // guarded by mu_: the accept loop has ended
  int port_ = 0;            // guarded by mu_
};

}  // namespace hx::http
