// ntfshelper/helper_server.h: the helper's HTTP front: the listening socket, the wait for each
// request's head, the gate that counts every connection, and the routing factory behind it.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Net/TCPServerDispatcher.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ntfshelper/helper_context.h"

class ConnectionGate;
class RequestWaiter;

// How long a caller has, from the connection's acceptance, to send its whole request (its body up
// to the bound of the route that reads one); past it the connection is closed unanswered.
inline constexpr std::chrono::seconds kRequestDeadline{15};

// The helper's HTTP server over a context, with the connection limits of `context.settings`.
// An accepted connection waits, without a connection thread, until its whole request has
// arrived (closed at kRequestDeadline), so that slow callers hold no thread and no queue place;
// then the thread pool serves it as a whole. Every accepted connection is counted from its
// acceptance to its end, so that stop() can make sure nothing uses the context once it has
// returned. Thread-safety: stop() and the accessors may be called from any thread.
class HelperServer {
 public:
  // Binds `address`:`port` (0: any free port) and starts serving. A port that another socket
  // holds is refused (no port sharing). Throws on failure. `context` must outlive the server.
  HelperServer(HelperContext& context, const std::string& address, Poco::UInt16 port);
  // Stops, as stop() does.
  ~HelperServer();
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  Poco::UInt16 port() const;
  // Connections accepted and not yet ended: those waiting for their request and those that a
  // connection thread has taken.
  int currentConnections() const;

  // Refuses new connections, ends the accepted ones that are still reading their request
  // (they never get a handler) and waits until those whose handler runs have ended. Once it
  // has returned, no request touches the context any more. Further calls do nothing.
  void stop();

 private:
  std::shared_ptr<ConnectionGate> gate_;
  Poco::AutoPtr<Poco::Net::TCPServerDispatcher> dispatcher_;
  std::unique_ptr<RequestWaiter> waiter_;
  std::mutex stopMutex_;
  bool stopped_ = false;  // guarded by stopMutex_
};

// Whether `bytes`, the first bytes of a connection, hold a whole request head (up to its empty
// line) and, when it declares a body (by Content-Length or chunked, with or without asking for a
// 100 Continue), the whole body: a chunked one up to its last chunk and trailer or `bodyLead`
// bytes, a declared one of at most `bodyLead` bytes (a longer one is not waited for). Also true
// once `bytes` reach `limit`: what the server reads on from there is the HTTP layer's to judge.
bool requestArrived(std::string_view bytes, std::size_t bodyLead, std::size_t limit);

// Whether `bytes` are a whole head that asks for a 100 Continue before a body, and no more.
bool continueAwaited(std::string_view bytes, std::size_t limit);

// Makes and starts a HelperServer (see there). Throws on failure.
std::unique_ptr<HelperServer> startHelperServer(HelperContext& context, const std::string& address,
                                                Poco::UInt16 port);
