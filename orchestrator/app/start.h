// orchestrator/app/start.h: the orchestrator program's entry: command line and start-up.
#pragma once

#include <span>
#include <stop_token>
#include <string>

#include "orchestrator/app/services.h"
#include "pkg/errors/error.h"

namespace hx::orchestrator::app {

// Loads the configuration at `config_path`, makes the logger, the actor engine, the connection
// manager, publisher, scheduler and report, and runs the App until it is stopped.
hx::Status Start(const std::string& config_path, Services services, std::stop_token stop = {});

// The program: "HX-Async-Orchestrator [--config FILE] start". Gives the exit status.
int Main(std::span<char*> args, Services services = DefaultServices());

}  // namespace hx::orchestrator::app
