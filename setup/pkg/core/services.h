// setup/pkg/core/services.h: the machine's services, as the setup steps drive them.
//
// StartService asks a service to start unless it runs or is starting, then polls its state
// every 500 ms (the first poll at once), up to 120 polls, for "running"; StopService likewise
// sends the stop control unless it is stopped or stopping, and polls up to 30 times for
// "stopped". A service that does not get there in time stays as it is. The boolean helpers
// answer false on any failure.
//
// Error texts: "connect service manager: %w", "open service %q: %w", "query service %q: %w",
// "start service %q: %w", "stop service %q: %w", "read config for service %q: %w",
// "service %q did not reach the running state in time", "service %q did not reach the stopped
// state in time".
//
// Thread-safety: any thread; each call blocks its caller while it polls.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::setup {

bool ServiceExists(std::string_view name);
bool IsServiceRunning(std::string_view name);
hx::Status StartService(std::string_view name);
hx::Status StopService(std::string_view name);
// StopService, then StartService; the first failure ends it.
hx::Status RestartService(std::string_view name);
// The service's command line exactly as stored (may be quoted and carry arguments).
hx::Result<std::string> ServiceBinaryPath(std::string_view name);

}  // namespace hx::setup
