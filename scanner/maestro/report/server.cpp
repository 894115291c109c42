// scanner/maestro/report/server.cpp: the report on the scanner's management web server.
#include "scanner/maestro/report/server.h"

#include "scanner/management/web.h"

namespace hx::scanner::maestro {

namespace {

// The plug-in that serves the report under /metrics/.
class ReportPlugin final : public management::WebPlugin {
 public:
  explicit ReportPlugin(std::shared_ptr<Report> report) : report_(std::move(report)) {}
  hx::Status Register(management::Router& router) override {
    router.Group("/metrics")
        .Get("/", [report = report_](const hx::http::Request&, hx::http::Response& res) {
          management::RequestLogger().Debug("[WEB] get metrics request received");
          res.set_content(report->Parse(), "application/json; charset=utf-8");
        });
    return {};
  }

 private:
  std::shared_ptr<Report> report_;
};

class WebReportServer final : public ReportServer {
 public:
  explicit WebReportServer(std::unique_ptr<management::Web> web) : web_(std::move(web)) {}
  hx::Status ListenAndServe() override { return web_->Run(); }
  void Shutdown() override { (void)web_->Shutdown(); }

 private:
  std::unique_ptr<management::Web> web_;
};

}  // namespace

hx::Result<std::shared_ptr<ReportServer>> NewReportServer(ReportServerOptions options) {
  if (options.addr.rfind(':') == std::string::npos) {
    return hx::Fail(hx::kInvalidArgument, "address " + options.addr + ": missing port");
  }
  std::vector<management::WebOption> webOptions = {
      management::WithLogger(options.logger),
      management::WithPlugin(std::make_shared<ReportPlugin>(options.report))};
  if (!options.certFile.empty() && !options.keyFile.empty()) {
    webOptions.push_back(management::WithTLS(options.certFile, options.keyFile));
  }
  auto web = management::NewWeb(options.addr, std::move(webOptions));
  if (!web) return hx::Fail(web.error());
  return std::shared_ptr<ReportServer>(std::make_shared<WebReportServer>(std::move(*web)));
}

}  // namespace hx::scanner::maestro
