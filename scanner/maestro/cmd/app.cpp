// scanner/maestro/cmd/app.cpp
#include "scanner/maestro/cmd/app.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <thread>

#include "pkg/context/signals.h"
#include "os/open_files.h"
#include "pkg/log/init.h"
#include "scanner/config/cli.h"
#include "scanner/bridge/etcd_client.h"
#include "scanner/bridge/etcd_maestro.h"
#include "scanner/maestro/conductor/conductor.h"
#include "scanner/maestro/coordinator/etcd.h"
#include "scanner/maestro/maestro.h"
#include "scanner/maestro/report/server.h"

namespace hx::scanner::maestro::cmd {

namespace {

constexpr const char* kName = "HX-NSS Maestro";
constexpr const char* kDescription =
    "Use this service to improve the network folder performance by synchronizing the external "
    "network with the Harbex server";


}  // namespace

std::vector<std::string> NormalizeArgs(const std::vector<std::string>& args) {
  static const char* const kLong[] = {"id", "port", "config", "help", "version"};
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::string fixed = a;
    if (a.size() > 2 && a[0] == '-' && a[1] != '-') {
      const std::string name = a.substr(1, a.find('=') == std::string::npos ? std::string::npos
                                                                             : a.find('=') - 1);
      for (const char* l : kLong) {
        if (name == l) fixed = "-" + a;
      }
    }
    out.push_back(std::move(fixed));
  }
  return out;
}

hx::Status Start(const hx::Context& ctx, config::Config cfg, const StartArgs& args, int& exitCode) {
  exitCode = 1;
  if (!args.id.empty()) cfg.Identifier = args.id;
  if (!args.port.empty()) cfg.Report.Port = args.port;

  hx::log::Config logConfig = cfg.Log;
  logConfig.Filename = "hx-nss-maestro-" + cfg.Log.Filename;
  auto logger = hx::log::InitLogger(ctx, config::ReleaseText(), logConfig);
  if (!logger) return hx::Fail(logger.error());
  hx::log::Logger log = *logger;
  log.Info(hx::os::DescribeOpenFileLimit(hx::os::RaiseOpenFileLimit()));

  std::vector<MaestroOption> options = {WithRetry(cfg.SpawnRetry.Delay, cfg.SpawnRetry.Attempts)};
  if (!cfg.Identifier.empty()) options.push_back(WithIdentifier(cfg.Identifier));

  std::shared_ptr<Report> report;
  std::shared_ptr<ReportServer> server;
  std::optional<std::string> reportHost;
  if (!cfg.Report.Host.empty()) {
    report = NewReport(VersionText());
    const std::string port = cfg.Report.Port.empty() ? "15015" : cfg.Report.Port;
    auto made = NewReportServer({.addr = cfg.Report.Host + ":" + port,
                                 .certFile = cfg.Report.Https.CertFile,
                                 .keyFile = cfg.Report.Https.KeyFile,
                                 .report = report,
                                 .logger = log});
    if (!made) return hx::Fail(made.error());
    server = *made;
    reportHost = cfg.Report.Host;
  }

  auto client = bridge::MakeEtcdClient(ctx, bridge::EtcdSettingsOf(cfg.Etcd));
  if (!client) return hx::Fail(client.error());

  auto coordinator = std::make_shared<Etcd>(
      *client, log, EtcdOptions{.nodeLeaseTTL = cfg.Lease.NodeTTL, .electionTTL = cfg.Lease.ElectionTTL});
  auto conductor = std::make_shared<ProcessConductor>(ConductorOptions{
      .bin = {cfg.Networker.BinPath, cfg.Networker.ConfigPath, reportHost},
      .bridge = std::make_shared<bridge::EtcdMaestro>(*client),
      .report = report,
      .logger = log});
  auto node = Maestro::New(
      {.coordinator = coordinator,
       .conductor = conductor,
       .report = report,
       .server = server,
       .logger = log,
       .startupMaxWait = cfg.Startup.MaxWait,
       .startupMinNodes = cfg.Startup.MinNodes,
       .reassignGrace = cfg.Reassign.GracePeriod},
      std::move(options));
  if (!node) {
    log.Error("Failed to build maestro node", {{"error", node.error()}});
    exitCode = 2;
    return hx::Fail(node.error());
  }
  log.Info("Starting maestro service...",
           {{"config-file", args.configPath},
            {"version", VersionText()}});
  auto result = (*node)->Listen(ctx);
  if (!result) log.Error("Maestro listen exited with an error", {{"error", result.error()}});
  exitCode = result ? 0 : 1;
  return result;
}

int Main(int argc, char** argv) {
  std::vector<std::string> raw(argv + 1, argv + argc);
  std::vector<std::string> args = NormalizeArgs(raw);
  CLI::App app{kDescription, kName};
  app.set_version_flag("-v,--version", VersionText(), "print the version");
  app.require_subcommand(0, 1);
  auto* ref = app.add_subcommand("config-ref", "prints configuration references");
  StartArgs start;
  auto* run = app.add_subcommand("start", "Starts a new maestro node");
  run->add_option("-i,--id", start.id, "instance identifier");
  run->add_option("-p,--port", start.port, "report host port");
  run->add_option("-c,--config", start.configPath, "config file path")->capture_default_str();
  if (auto done = config::HandleCommandLine(app, *ref, args)) return *done;
  // The run context ends on the first stop signal.
  const hx::Context runCtx = hx::Context::WithCancel(hx::Context::Background());
  hx::SignalWaiter signals({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  std::thread watcher([&] {
    auto sig = signals.Wait(runCtx.Token());
    if (!sig) return;
    runCtx.Cancel();
    hx::log::Default().Info("Received SIGHUP, shutting down...");
  });
  int exitCode = 1;
  hx::Status st;
  auto cfg = config::Parse(start.configPath);
  if (!cfg) {
    st = hx::Fail(cfg.error());
  } else {
    st = Start(runCtx, *cfg, start, exitCode);
  }
  runCtx.Cancel();
  watcher.join();
  if (!st) {
    hx::log::Default().Error(st.error().message());
    if (exitCode == 0) exitCode = 1;
  }
  return exitCode;
}

}  // namespace hx::scanner::maestro::cmd
