// ntfshelper/hx_ntfs_server.h: the helper service program.
//
// HxNtfsServer runs as a service application: initialize() makes the program folder current,
// sets up hxntfs.log and reads config.ini and pathmap.ini; main() sets up client TLS, starts the
// HTTP server on the bind address and the port, reads realtimeconfig.ini, starts the realtime
// worker when enabled, waits for the termination request, and stops in the reverse order: the
// server refuses new connections, ends those still reading their request and waits for the
// others before the rights cache and the worker go. On Windows the frame's
// service switches (/registerService, /unregisterService, /displayName=, /description=,
// /startup=) register and unregister the service; without one the program runs as the service
// when the service control manager starts it and in the console otherwise, where the stop or
// shutdown of the service control manager, or Ctrl+C, is the termination request. On Linux the
// daemon switches stand in for them and SIGTERM or SIGINT is the termination request.
//
// Exit codes: 0 after a normal stop or the help; 73 when preparing or starting the server, or
// the realtime worker, fails; 70 for any other failure.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/Util/ServerApplication.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ntfshelper/helper_context.h"
#include "ntfshelper/helper_settings.h"
#include "ntfshelper/realtime_worker.h"

inline constexpr Poco::UInt16 kHelperPort = 42742;

class ConnectionGate;
class RequestWaiter;

// How long a caller has, from the connection's acceptance, to send its request's head (and the
// start of its body); past it the connection is closed unanswered.
inline constexpr std::chrono::seconds kRequestDeadline{15};

// The helper's HTTP server over a context, with the connection limits of `context.settings`.
// An accepted connection waits, without a connection thread, until its request's head has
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
// line) and, when it declares a body by Content-Length without asking for a 100 Continue, as
// much of the body as `bodyLead` bytes or the whole body if shorter. Also true once `bytes`
// reach `limit`: what the server reads on from there is the HTTP layer's to judge.
bool requestArrived(std::string_view bytes, std::size_t bodyLead, std::size_t limit);

// Makes and starts a HelperServer (see there). Throws on failure.
std::unique_ptr<HelperServer> startHelperServer(HelperContext& context, const std::string& address,
                                                Poco::UInt16 port);

class HxNtfsServer : public Poco::Util::ServerApplication {
 public:
  explicit HxNtfsServer(Poco::UInt16 port = kHelperPort,
                        RealtimeWorkerFactory realtimeFactory = nullptr);
  ~HxNtfsServer() override;

 protected:
  void initialize(Poco::Util::Application& self) override;
  void uninitialize() override;
  void defineOptions(Poco::Util::OptionSet& options) override;
  void handleOption(const std::string& name, const std::string& value) override;
  int main(const std::vector<std::string>& args) override;

 private:
  void setUpLogging();
  int serve();

  Poco::UInt16 port_;
  RealtimeWorkerFactory realtimeFactory_;
  bool helpRequested_ = false;
  std::string bindAddress_ = "127.0.0.1";
  std::string realtimeSwitch_ = "0";
  std::string programFolder_;
  HelperSettings settings_;
  PathMap pathMap_;
};

// The program entry: runs HxNtfsServer with the command line; a POCO exception that escapes is
// written to standard error and gives 70. `realtimeFactory` makes the realtime worker when
// realtimeconfig.ini enables it (none: no worker).
int hxNtfsMain(int argc, char** argv, RealtimeWorkerFactory realtimeFactory = nullptr);
#ifdef _WIN32
// The same for the wide command line of wmain.
int hxNtfsMain(int argc, wchar_t** argv, RealtimeWorkerFactory realtimeFactory = nullptr);
#endif
