// scanner/maestro/conductor/conductor.h: starts, follows and stops the networker process of one
// network.
//
// Spawn() starts the networker, waits (at most readyTimeout) until it has claimed its network
// in etcd for this node, then follows it until its claim goes or the context ends; it returns
// when the run has ended (ok after a stop, else the error that ended it). A networker that is not
// ready in time, or whose claim is held by another node, is ended, so that no second process
// scans the network. Stop() asks the networker to stop through etcd and waits at most
// stopTimeout for its claim to go; then the process is ended.
//
// Thread-safety: Spawn and Stop may be called from several tasks, one Spawn per network at a
// time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/process_launcher.h"
#include "os/user_launcher.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "proto/pb/network.pb.h"
#include "scanner/bridge/bridge.h"
#include "scanner/maestro/report/report.h"

namespace hx::scanner::maestro {

struct NetworkerBin {
  std::string BinPath;
  std::string ConfigPath;
  std::optional<std::string> ReportHost;
};

// How one networker is started: the program and its arguments.
struct ProcessDescription {
  std::string program;
  std::vector<std::string> args;
};
using CommandProvider = std::function<ProcessDescription(
    const network::NetworkFolder&, const NetworkerBin&, const std::string& maestroId)>;

// "run -i <id> -p <path> -t <tenant> -m <maestro> -c <config>", both paths cleaned lexically.
ProcessDescription DefaultCommandProvider(const network::NetworkFolder& folder,
                                          const NetworkerBin& bin, const std::string& maestroId);

// The lexical clean-up of a path: repeated separators and "." removed, ".." resolved.
std::string CleanPath(const std::string& path);

// `host`:`port`, with an IPv6 literal (a host holding ':') in square brackets.
std::string JoinHostPort(const std::string& host, int port);

// A TCP port free on all interfaces now: a socket bound to port 0, read and closed.
hx::Result<int> FreePort();


// Starts a process, under the network's account when credentials are given.
using ProcessStarter = std::function<hx::Result<std::unique_ptr<hx::os::ChildProcess>>(
    const ProcessDescription&, const network::OsAuth* credentials)>;
ProcessStarter DefaultProcessStarter();

class Conductor {
 public:
  virtual ~Conductor() = default;
  virtual hx::Status Spawn(const hx::Context& ctx, const network::NetworkFolder& folder,
                           const std::string& maestroId, bool reindex) = 0;
  virtual hx::Status Stop(const hx::Context& ctx, const std::string& networkId) = 0;
};

struct ConductorOptions {
  NetworkerBin bin;
  std::shared_ptr<bridge::Maestro> bridge;
  std::shared_ptr<Report> report;  // may be null
  hx::log::Logger logger;
  CommandProvider cmdProvider = DefaultCommandProvider;
  ProcessStarter starter = DefaultProcessStarter();
  std::chrono::nanoseconds readyTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stopTimeout = std::chrono::seconds(30);
};

class ProcessConductor final : public Conductor {
 public:
  explicit ProcessConductor(ConductorOptions options);
  hx::Status Spawn(const hx::Context& ctx, const network::NetworkFolder& folder,
                   const std::string& maestroId, bool reindex) override;
  hx::Status Stop(const hx::Context& ctx, const std::string& networkId) override;

 private:
  void AddError();
  void KillProcess(const std::string& networkId);

  ConductorOptions o_;
  std::mutex mu_;  // guards processes_
  std::map<std::string, std::shared_ptr<hx::os::ChildProcess>> processes_;
};

}  // namespace hx::scanner::maestro
