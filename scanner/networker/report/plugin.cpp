#include "scanner/networker/report/plugin.h"

namespace hx::scanner::networker::report {

hx::Status MetricsPlugin::Register(management::Router& router) {
  management::Router group = router.Group("/metrics");
  group.Get("/", [metrics = metrics_](const hx::http::Request&, hx::http::Response& res) {
    management::RequestLogger().Debug("[WEB] get metrics request received");
    res.set_content(metrics->Parse().dump(), "application/json; charset=utf-8");
  });
  return {};
}

}  // namespace hx::scanner::networker::report
