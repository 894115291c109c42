// hx_http_layer_bench LAYER ROUTE PORT: serves one route on 127.0.0.1:PORT until SIGTERM or
// SIGINT, on the server layer of the programs ("new") or on the cpp-httplib server it replaced
// ("old", kept here only to compare):
//   ping   GET /check/ping of the management servers ("pong", a request id per request)
//   event  POST /api/v1/event of the messenger (bearer token of 64 "t"s, plain JSON event, a
//          request token in memory)
// The new layer runs the programs' own servers (the scanner's management server, the
// messenger's HttpApi over in-memory storage); the old one the same steps on cpp-httplib.
#include <httplib.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "messenger/internal/server/http_server.h"
#include "messenger/internal/storage/fake_storage.h"
#include "messenger/pkg/util/util.h"
#include "pkg/log/log.h"
#include "pkg/uuid/uuid.h"
#include "proto/pb/plain_json.h"
#include "scanner/management/web.h"

namespace {

const std::string kToken(64, 't');

// Waits for SIGTERM or SIGINT.
void WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
}

int ServeUntilSignal(httplib::Server& srv, int port) {
  if (!srv.bind_to_port("127.0.0.1", port)) return 1;
  std::thread serving([&] { srv.listen_after_bind(); });
  WaitForSignal();
  srv.stop();
  serving.join();
  return 0;
}

int OldPing(int port) {
  httplib::Server srv;
  thread_local std::string id;
  srv.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    id = hx::NewUuid();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.Get("/check/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain; charset=utf-8");
  });
  return ServeUntilSignal(srv, port);
}

int OldEvent(int port) {
  httplib::Server srv;
  hx::messenger::storage::testing::MapTokens tokens;
  srv.set_payload_max_length(hx::messenger::server::kMaxBodyBytes);
  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Type", "application/json");
    const std::string header = req.get_header_value("Authorization");
    if (header.size() < 8 || !hx::messenger::util::ValidateToken(header.substr(7), kToken)) {
      res.status = 401;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.Post("/api/v1/event", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type") != "application/json") {
      res.status = 415;
      return;
    }
    event::Event event;
    if (!hx::pb::ParsePlainJson(req.body, event) || event.network_id().empty()) {
      res.status = 400;
      return;
    }
    const std::string token = hx::messenger::storage::NewRequestToken();
    (void)tokens.Set(token, "received");
    (void)tokens.Set(token, "completed");
    res.body = "{\"token\":\"" + token + "\"}";
  });
  return ServeUntilSignal(srv, port);
}

int NewPing(int port) {
  auto web = hx::scanner::management::NewWeb("127.0.0.1:" + std::to_string(port));
  if (!web) return 1;
  std::thread serving([&] { (void)(*web)->Run(); });
  WaitForSignal();
  (void)(*web)->Shutdown();
  serving.join();
  return 0;
}

int NewEvent(int port) {
  hx::messenger::config::Config config;
  config.server.http.addr = "127.0.0.1:" + std::to_string(port);
  config.server.http.auth.token = kToken;
  auto api = hx::messenger::server::HttpApi::Start(
      config, std::make_shared<hx::messenger::storage::testing::FakeStorage>(),
      std::make_shared<hx::messenger::storage::testing::MapTokens>(),
      [](std::function<void()> job) {
        job();
        return hx::Status{};
      });
  if (!api || !*api) return 1;
  std::thread serving([&] { (void)(*api)->Serve(); });
  WaitForSignal();
  (*api)->Stop();
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s old|new ping|event PORT\n", argv[0]);
    return 2;
  }
  // The servers' threads inherit the mask: the signal is taken by WaitForSignal alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Warnings only, on both layers: no per-request record is written.
  hx::log::SetDefault(hx::log::Logger(hx::log::Level::kWarn, {}));
  const std::string layer = argv[1], route = argv[2];
  const int port = std::atoi(argv[3]);
  if (layer == "old") return route == "ping" ? OldPing(port) : OldEvent(port);
  return route == "ping" ? NewPing(port) : NewEvent(port);
}
