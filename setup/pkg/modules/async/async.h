// setup/pkg/modules/async/async.h: the setup module of the async orchestrator.
//
// Async prepares a server for HX-Orchestrator: it installs Erlang and RabbitMQ from the
// installers in the orchestrator's folder, points ERLANG_HOME at Erlang, enables RabbitMQ's
// management plugin, runs the web application's environment script, registers the orchestrator
// as the service "HXAsyncOrchestrator" through nssm, and starts and stops it together with the
// "RabbitMQ" service. Its settings are the configuration keys harbex.root, async.root and nssm.
//
// Actions (map key: menu key, label):
//   install  "1. Install"        Erlang, ERLANG_HOME, RabbitMQ, its service and plugin
//   setup    "2. Setup"          environment script, service registration, verification
//   start    "3. Start Service"  RabbitMQ if needed, then the orchestrator service
//   stop     "4. Stop Service"   the orchestrator service, then RabbitMQ
// Each prints a heading and one spinner line per step on the terminal printer; the first failing
// step ends the action with its error, and nothing done before is undone.
//
// Thread-safety: one task; the actions block it while installers, commands and services work.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "setup/pkg/core/module.h"

namespace hx::setup::async {

inline constexpr char kModuleID[] = "async-service";
inline constexpr char kServiceName[] = "HXAsyncOrchestrator";
inline constexpr char kRabbitMQService[] = "RabbitMQ";
inline constexpr char kProgram[] = "HX-Orchestrator.exe";
inline constexpr char kDisplayName[] = "Harbex Async Orchestrator";

class Async final : public Service, public Provisioner {
 public:
  ModuleDescriptor Descriptor() const override;
  std::string Label() const override { return "Async"; }
  hx::Status Provision(Context& context) override;
  std::map<std::string, ActionOption> Actions() override;

  hx::Status install();
  hx::Status setupAsync();
  hx::Status startAsyncService();
  hx::Status stopAsyncService();

  const std::string& AsyncPath() const { return asyncPath; }
  const std::string& HarbexHtdocsPath() const { return harbexHtdocsPath; }
  const std::string& NssmPath() const { return nssmPath; }

 private:
  hx::Status installErlang();
  hx::Status verifyErlangInstallation();
  hx::Status installRabbitMQ();
  hx::Status verifyRabbitMQInstallation();
  hx::Status configureRabbitMQ();
  hx::Status setupEnvironment();
  hx::Status installAsyncService();
  bool isAsyncServiceHealthy();
  hx::Status removeAsyncService();
  hx::Status configureAsyncService();
  hx::Status verifyAsyncService();
  hx::Status ensureRabbitMQRunning();
  hx::Status stopRabbitMQService();
  hx::Result<std::string> discoverRabbitmqPluginsPath();

  std::string logFolder() const;
  std::string programPath() const;

  std::string asyncPath;
  std::string harbexHtdocsPath;
  std::string nssmPath;
};

}  // namespace hx::setup::async
