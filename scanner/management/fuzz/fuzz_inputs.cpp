#include "scanner/management/fuzz/fuzz_inputs.h"

#include <memory>
#include <string_view>
#include <thread>

#include "pkg/fuzzing/http_exchange.h"
#include "pkg/fuzzing/invariant.h"
#include "pkg/log/log.h"
#include "scanner/maestro/report/server.h"
#include "scanner/management/web.h"
#include "scanner/networker/report/plugin.h"

namespace hx::scanner::management::fuzz {
namespace {

// True when a connection to the loopback port is taken.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits (bounded) until the server has bound its port.
int PortOf(const Web& web) {
  for (int i = 0; i < 10000 && web.Port() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  hx::fuzz::Check(web.Port() != 0, "the management server listens");
  return web.Port();
}

// The networker's server with its metrics plug-in, made once for the process.
int NetworkerPort() {
  static const int port = [] {
    // Every record is still made (the requests' texts go into them), and none is written.
    hx::log::SetDefault(hx::log::Logger(hx::log::Level::kDebug, {}));
    auto metrics = networker::report::NewMetrics({.network = {"net-1", "/srv/share", "tenant"}});
    auto web = NewWeb("127.0.0.1:0",
                      {WithPlugin(std::make_shared<networker::report::MetricsPlugin>(metrics))});
    hx::fuzz::Check(web.has_value(), "the networker's management server is made");
    Web* made = web->release();
    std::thread([made] { (void)made->Run(); }).detach();
    return PortOf(*made);
  }();
  return port;
}

// Maestro's report server, made once for the process; its port is learned through the
// management server it runs, which maestro reaches the same way.
int MaestroPort() {
  static const int port = [] {
    hx::log::SetDefault(hx::log::Logger(hx::log::Level::kDebug, {}));
    const int free = [] {
      auto p = hx::http::FreePort();
      hx::fuzz::Check(p.has_value(), "a free port");
      return *p;
    }();
    auto server = maestro::NewReportServer({.addr = "127.0.0.1:" + std::to_string(free),
                                            .certFile = {},
                                            .keyFile = {},
                                            .report = maestro::NewReport("fuzz"),
                                            .logger = hx::log::Default()});
    hx::fuzz::Check(server.has_value(), "maestro's report server is made");
    auto* kept = new std::shared_ptr<maestro::ReportServer>(*server);
    std::thread([kept] { (void)(*kept)->ListenAndServe(); }).detach();
    for (int i = 0; i < 10000 && !Accepts(free); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hx::fuzz::Check(Accepts(free), "maestro's report server listens");
    return free;
  }();
  return port;
}

}  // namespace

void NetworkerRequests(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  hx::fuzz::CheckStatusLine(hx::fuzz::ExchangeHttp(NetworkerPort(), request));
}

void MaestroRequests(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  hx::fuzz::CheckStatusLine(hx::fuzz::ExchangeHttp(MaestroPort(), request));
}

}  // namespace hx::scanner::management::fuzz
