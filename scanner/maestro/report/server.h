// scanner/maestro/report/server.h: the node's metrics web server.
//
// Routes: GET /check/ping answers "pong"; GET /metrics/ answers the report as JSON; GET /metrics
// is redirected permanently to /metrics/. With both a certificate and a key file it serves TLS.
//
// Thread-safety: ListenAndServe runs on one task; Shutdown may be called from any other.
#pragma once

#include <memory>
#include <string>

#include "pkg/log/log.h"
#include "scanner/maestro/maestro.h"
#include "scanner/maestro/report/report.h"

namespace hx::scanner::maestro {

struct ReportServerOptions {
  std::string addr;  // host:port
  std::string certFile;
  std::string keyFile;
  std::shared_ptr<Report> report;
  hx::log::Logger logger;
};

// Builds the server; the address is bound by ListenAndServe. kInvalidArgument for an address
// without a port; TLS files that cannot be loaded fail here.
hx::Result<std::shared_ptr<ReportServer>> NewReportServer(ReportServerOptions options);

}  // namespace hx::scanner::maestro
