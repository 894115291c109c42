#include "orchestrator/app/start.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "orchestrator/app/app.h"
#include "os/open_files.h"
#include "pkg/compat/compat.h"
#include "pkg/log/stamped.h"

namespace hx::orchestrator::app {

using log::A;

namespace {

constexpr const char* kVersion = "0.0.1";
constexpr const char* kRevision = "63e72ba";

}  // namespace

hx::Status Start(const std::string& config_path, Services services, std::stop_token stop) {
  auto loaded =
      config::Config::Load(compat::Utf8String(compat::Utf8Path(config_path).lexically_normal()));
  if (!loaded) {
    log::NewTextLogger(nullptr, stderr, log::Level::kInfo)
        .Error("Error while loading config", {A("error", loaded.error())});
    return std::unexpected(loaded.error());
  }
  config::Config cfg = std::move(*loaded);
  auto made = log::Get({.level = cfg.String("log.level"), .to_stdout = cfg.Bool("log.stdout"),
                        .path = cfg.String("log.path"), .filename = cfg.String("log.filename")});
  if (!made) return std::unexpected(made.error());
  log::Logger logger = made->logger;
  log::SetDefault(logger);
  logger.Info(hx::os::DescribeOpenFileLimit(hx::os::RaiseOpenFileLimit()));
  struct Rotate {
    std::function<hx::Status()> rotate;
    log::Logger logger;
    ~Rotate() {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (auto s = rotate(); !s) logger.Error("Error while rotating log", {A("error", s.error())});
    }
  } rotate{made->rotate, logger};

  actor::Engine engine;
  auto manager = services.connection_manager(
      cfg.String("rabbitmq.amqp.addr"),
      rabbitmq::ManagementApi{.addr = cfg.String("rabbitmq.api.addr"),
                              .user = cfg.String("rabbitmq.api.auth.user"),
                              .password = cfg.String("rabbitmq.api.auth.password")});
  struct CloseManager {
    std::shared_ptr<ConnectionManager> m;
    ~CloseManager() {
      if (m) (void)m->Close();
    }
  } close_manager{manager};
  auto publisher = services.publisher(manager);

  auto folder = cfg.MustString("scheduler.path");
  if (!folder) return std::unexpected(folder.error());
  auto interval = cfg.MustDuration("scheduler.interval");
  if (!interval) return std::unexpected(interval.error());
  if (auto s = config::RequireMilliseconds("scheduler.interval", *interval); !s) return s;
  auto scheduler = services.scheduler(logger, publisher, *folder, *interval);
  if (!scheduler) return std::unexpected(scheduler.error());

  auto window = cfg.MustDuration("management.window.size");
  if (!window) return std::unexpected(window.error());
  auto refresh = cfg.MustDuration("management.window.refresh_interval");
  if (!refresh) return std::unexpected(refresh.error());
  if (auto s = config::RequireMilliseconds("management.window.refresh_interval", *refresh); !s)
    return s;
  auto report = services.report(*window, *refresh);

  App app;
  app.Logger = logger;
  app.Engine = &engine;
  app.Config = cfg;
  app.Report = report;
  app.Manager = manager;
  app.Scheduler = *scheduler;
  app.services = std::move(services);
  return app.Run(stop);
}

int Main(std::span<char*> args, Services services) {
  CLI::App cli("Orchestrate application workers", "HX-Async-Orchestrator");
  cli.set_version_flag("--version", std::string("HX-Async-Orchestrator version ") + kVersion + "-" + kRevision);
  std::string config_path = "./config.yaml";
  cli.add_option("-c,--config", config_path, "path to config file")->capture_default_str();
  cli.fallthrough();  // "start --config FILE" as well as "--config FILE start"
  auto* start = cli.add_subcommand("start", "runs the orchestrator with the file named by config");
  hx::Status result;
  start->callback([&] { result = Start(config_path, std::move(services)); });
  try {
    cli.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (cli.get_subcommands().empty()) {
    std::cout << cli.help();
    return 0;
  }
  if (!result) {
    std::cerr << hx::log::StampedLine(result.error().message()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace hx::orchestrator::app
