// scanner/networker/report/plugin.h: the networker's plug-in of the management web server, and
// the server as the run sees it.
//
//   GET /metrics/   the report document as JSON (GET /metrics redirects here)
//
// Thread-safety: requests are served concurrently; the report is safe for that.
#pragma once

#include <memory>

#include "scanner/management/web.h"
#include "scanner/networker/components.h"
#include "scanner/networker/report/metrics.h"

namespace hx::scanner::networker::report {

class MetricsPlugin final : public management::WebPlugin {
 public:
  explicit MetricsPlugin(std::shared_ptr<Metrics> metrics) : metrics_(std::move(metrics)) {}
  hx::Status Register(management::Router& router) override;

 private:
  std::shared_ptr<Metrics> metrics_;
};

// The management server behind the run's WebServer interface.
class WebServer final : public networker::WebServer {
 public:
  explicit WebServer(std::unique_ptr<management::Web> web) : web_(std::move(web)) {}
  hx::Status Run() override { return web_->Run(); }
  hx::Status Shutdown() override { return web_->Shutdown(); }
  management::Web& Web() { return *web_; }

 private:
  std::unique_ptr<management::Web> web_;
};

}  // namespace hx::scanner::networker::report
