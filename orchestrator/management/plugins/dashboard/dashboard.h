// orchestrator/management/plugins/dashboard/dashboard.h: the monitoring page of the management
// server and the data behind it, all read from the worker report.
//
//   GET /dashboard/                 the page (refreshes both views every 5 seconds)
//   GET /dashboard/view/summary     totals of workers, groups and errors (HTML fragment)
//   GET /dashboard/view/groups      one card per consumer group (HTML fragment)
//   GET /dashboard/api/v1/metrics   {"groups": [group data, ordered by identifier]}
//   GET /dashboard/static/...       the page's style sheets and script, built into the program
//
// Thread-safety: handlers run concurrently and read the report through its snapshots.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "orchestrator/management/web.h"
#include "orchestrator/report/report.h"

namespace hx::orchestrator::management::dashboard {

struct StaticFile {
  const char* content_type;
  std::string_view body;
};

// The built-in files, by path below html/ (for example "static/css/index.css").
const std::map<std::string, StaticFile>& Files();

class Dashboard : public WebPlugin {
 public:
  explicit Dashboard(std::shared_ptr<report::Report> report) : report_(std::move(report)) {}
  hx::Status Register(Router& router) override;

  std::string SummaryView() const;
  std::string GroupsView() const;
  std::string MetricsJson() const;

 private:
  std::shared_ptr<report::Report> report_;
};

// The consumer card of one group.
std::string ConsumerView(const report::group::ConsumerGroupTemplateData& data);
std::string HtmlEscape(std::string_view text);

}  // namespace hx::orchestrator::management::dashboard
