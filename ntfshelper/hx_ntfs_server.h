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

#include <Poco/Net/TCPServer.h>
#include <Poco/Util/ServerApplication.h>

#include <memory>
#include <string>
#include <vector>

#include "ntfshelper/helper_context.h"
#include "ntfshelper/helper_server.h"
#include "ntfshelper/helper_settings.h"
#include "ntfshelper/realtime_worker.h"

inline constexpr Poco::UInt16 kHelperPort = 42742;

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
