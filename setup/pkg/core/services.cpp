#include "setup/pkg/core/services.h"

#include <chrono>

#include "pkg/quote/quote.h"
#include "setup/pkg/core/system.h"

namespace hx::setup {
namespace {

using os::ServiceState;

constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr int kStartPolls = 120;
constexpr int kStopPolls = 30;

// Connects to the service manager and makes sure the service can be opened.
hx::Status Open(std::string_view name) {
  os::ServiceRegistry& services = *System().services;
  if (auto ok = services.Connect(); !ok)
    return hx::Fail(hx::wrap(ok.error(), "connect service manager"));
  auto exists = services.Exists(name);
  if (!exists) return hx::Fail(hx::wrap(exists.error(), "open service " + hx::Quote(name)));
  if (!*exists)
    return hx::Fail(hx::wrap(hx::Error(hx::kNotFound, "the service does not exist"),
                             "open service " + hx::Quote(name)));
  return {};
}

hx::Result<ServiceState> Query(std::string_view name) {
  auto state = System().services->State(name);
  if (!state) return hx::Fail(hx::wrap(state.error(), "query service " + hx::Quote(name)));
  return state;
}

// Sends the request unless the service is in one of `leave` states, then polls for `wanted`.
hx::Status Drive(std::string_view name, ServiceState leave1, ServiceState leave2,
                 ServiceState wanted, int polls, bool start) {
  if (auto ok = Open(name); !ok) return ok;
  auto state = Query(name);
  if (!state) return std::unexpected(state.error());
  if (*state != leave1 && *state != leave2) {
    auto sent = start ? System().services->Start(name) : System().services->Stop(name);
    if (!sent)
      return hx::Fail(
          hx::wrap(sent.error(), (start ? "start service " : "stop service ") + hx::Quote(name)));
  }
  for (int i = 0; i < polls; ++i) {
    auto now = Query(name);
    if (!now) return std::unexpected(now.error());
    if (*now == wanted) return {};
    System().pause(kPollInterval);
  }
  return hx::Fail(hx::kTimeout, "service " + hx::Quote(name) + " did not reach the " +
                                    (start ? "running" : "stopped") + " state in time");
}

}  // namespace

bool ServiceExists(std::string_view name) { return Open(name).has_value(); }

bool IsServiceRunning(std::string_view name) {
  if (!Open(name)) return false;
  auto state = System().services->State(name);
  return state && *state == ServiceState::kRunning;
}

hx::Status StartService(std::string_view name) {
  return Drive(name, ServiceState::kRunning, ServiceState::kStartPending, ServiceState::kRunning,
               kStartPolls, true);
}

hx::Status StopService(std::string_view name) {
  return Drive(name, ServiceState::kStopped, ServiceState::kStopPending, ServiceState::kStopped,
               kStopPolls, false);
}

hx::Status RestartService(std::string_view name) {
  if (auto ok = StopService(name); !ok) return ok;
  return StartService(name);
}

hx::Result<std::string> ServiceBinaryPath(std::string_view name) {
  if (auto ok = Open(name); !ok) return std::unexpected(ok.error());
  auto line = System().services->CommandLine(name);
  if (!line) return hx::Fail(hx::wrap(line.error(), "read config for service " + hx::Quote(name)));
  return line;
}

}  // namespace hx::setup
