// scanner/maestro/report/server.cpp
#include "scanner/maestro/report/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace hx::scanner::maestro {

namespace {

class HttpReportServer final : public ReportServer {
 public:
  HttpReportServer(std::unique_ptr<httplib::Server> server, std::string host, int port,
                   std::shared_ptr<Report> report, hx::log::Logger logger)
      : server_(std::move(server)), host_(std::move(host)), port_(port),
        report_(std::move(report)), logger_(std::move(logger)) {
    server_->Get("/check/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain; charset=utf-8");
    });
    server_->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/metrics/", 301);
    });
    server_->Get("/metrics/", [this](const httplib::Request&, httplib::Response& res) {
      logger_.Debug("[WEB] get metrics request received");
      res.set_content(report_->Parse(), "application/json; charset=utf-8");
    });
  }

  hx::Status ListenAndServe() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return {};
      if (!server_->bind_to_port(host_, port_)) {
        return hx::Fail(hx::kUnavailable,
                        "listen tcp " + host_ + ":" + std::to_string(port_) + ": cannot bind");
      }
      bound_ = true;
    }
    const bool served = server_->listen_after_bind();
    ended_.store(true);
    if (!served) return hx::Fail(hx::kUnavailable, "http: server closed");
    return {};
  }

  void Shutdown() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (!bound_) return;
    // The server stops only once it runs; it runs shortly after the bind.
    for (int i = 0; i < 5000 && !ended_.load(); ++i) {
      if (server_->is_running()) {
        server_->stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  const std::string host_;
  const int port_;
  std::shared_ptr<Report> report_;
  hx::log::Logger logger_;
  std::mutex mu_;  // guards the two flags: stop() only after the socket exists
  bool stopped_ = false;
  bool bound_ = false;
  std::atomic<bool> ended_{false};
};

}  // namespace

hx::Result<std::shared_ptr<ReportServer>> NewReportServer(ReportServerOptions options) {
  const auto colon = options.addr.rfind(':');
  if (colon == std::string::npos) {
    return hx::Fail(hx::kInvalidArgument, "address " + options.addr + ": missing port");
  }
  std::string host = options.addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  try {
    port = std::stoi(options.addr.substr(colon + 1));
  } catch (...) {
    return hx::Fail(hx::kInvalidArgument, "address " + options.addr + ": invalid port");
  }
  std::unique_ptr<httplib::Server> server;
  if (!options.certFile.empty() && !options.keyFile.empty()) {
    auto ssl = std::make_unique<httplib::SSLServer>(options.certFile.c_str(),
                                                    options.keyFile.c_str());
    if (!ssl->is_valid()) {
      return hx::Fail(hx::kInvalidArgument, "tls: cannot load " + options.certFile + " and " +
                                                options.keyFile);
    }
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  return std::shared_ptr<ReportServer>(std::make_shared<HttpReportServer>(
      std::move(server), std::move(host), port, std::move(options.report),
      std::move(options.logger)));
}

}  // namespace hx::scanner::maestro
