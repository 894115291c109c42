#include "orchestrator/management/plugins/dashboard/dashboard.h"

#include <cstdio>
#include <set>

namespace hx::orchestrator::management::dashboard {

namespace {

std::string Number(std::uint64_t n) { return std::to_string(n); }

std::string Rate(float r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(r));
  return buf;
}

std::string MetricsRow(const std::string& label, const report::group::ConsumerMetrics& m) {
  return "<div class=\"row\"><strong>" + HtmlEscape(label) + "</strong><span>" +
         Number(m.Messages) + " messages (" + Rate(m.MessagesPerSec) + "/s)</span><span>" +
         Number(m.DLQ) + " Sent to DLQ</span><span>" + Number(m.Errors) + " Errors</span><span>" +
         Number(m.Restarts) + " Restarts</span></div>";
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::set<std::string> kColoured{"Starting", "Active", "Idle", "Stopping"};

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ConsumerView(const report::group::ConsumerGroupTemplateData& data) {
  std::string html = "<article class=\"card mb-3\"><h3>" +
                     HtmlEscape(Lower(data.GroupIdentifier)) + "</h3><p class=\"muted\">" +
                     std::to_string(data.WorkerCount) +
                     (data.WorkerCount <= 1 ? " worker" : " workers") + "</p>";
  html += MetricsRow("Lifetime", data.Lifetime);
  html += MetricsRow("Last " + data.WindowSize, data.Window);
  html += "<h4 class=\"mt-3\">Individual Workers</h4><div class=\"workers\">";
  for (const auto& w : data.Workers) {
    const std::string cls =
        kColoured.contains(w.WorkerStatus) ? " class=\"status-" + w.WorkerStatus + "\"" : "";
    html += "<div class=\"card text-sm\"><strong>" + HtmlEscape(w.WorkerName) +
            "</strong> <span class=\"muted\">" + HtmlEscape(w.WorkerIdentifier) +
            "</span> <span" + cls + ">" + HtmlEscape(w.WorkerStatus) + "</span>";
    html += MetricsRow("Lifetime", w.Lifetime);
    html += MetricsRow("Last " + data.WindowSize, w.Window);
    html += "</div>";
  }
  html += "</div></article>";
  return html;
}

std::string Dashboard::SummaryView() const {
  const auto workers = report_->TotalWorkers();
  const auto groups = report_->Groups().size();
  const auto errors = report_->TotalErrors();
  auto card = [](const std::string& icon, const std::string& title, const std::string& value) {
    return "<div class=\"card\"><span class=\"icon\">" + icon + "</span><strong>" + title +
           "</strong><div class=\"figure\" data-total=\"" + title + "\">" + value + "</div></div>";
  };
  return "<div class=\"cards\">" + card("&#9881;", "Workers", std::to_string(workers)) +
         card("&#9638;", "Groups", std::to_string(groups)) +
         card("&#9888;", "Errors", std::to_string(errors)) + "</div>";
}

std::string Dashboard::GroupsView() const {
  std::string html;
  for (const auto& [id, group] : report_->Groups()) {  // std::map: ascending byte order
    if (group->GetType() != report::worker::kConsumerGroupType) continue;
    auto* consumers = dynamic_cast<report::group::ConsumerGroup*>(group.get());
    if (consumers) html += ConsumerView(consumers->Data());
  }
  return html;
}

std::string Dashboard::MetricsJson() const {
  nlohmann::ordered_json out{{"groups", nlohmann::ordered_json::array()}};
  for (const auto& [id, group] : report_->Groups()) out["groups"].push_back(group->GetData());
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

hx::Status Dashboard::Register(Router& router) {
  auto g = router.Group("/dashboard");
  g.Get("/", [](Context& ctx) {
    const auto& f = Files().at("index.html");
    ctx.res.set_content(std::string(f.body), f.content_type);
  });
  g.Get("/view/summary", [this](Context& ctx) {
    ctx.res.set_content(SummaryView(), "text/html; charset=utf-8");
  });
  g.Get("/view/groups", [this](Context& ctx) {
    ctx.res.set_content(GroupsView(), "text/html; charset=utf-8");
  });
  g.Get("/api/v1/metrics", [this](Context& ctx) { ctx.Json(200, MetricsJson()); });
  g.Get("/static/*path", [](Context& ctx) {
    const std::string path = "static/" + ctx.Param("path");
    const auto& files = Files();
    if (auto it = files.find(path); it != files.end()) {
      ctx.res.set_content(std::string(it->second.body), it->second.content_type);
      return;
    }
    // A folder lists the files below it.
    std::string folder = path.back() == '/' ? path : path + "/";
    std::string listing;
    for (const auto& [name, file] : files) {
      if (name.rfind(folder, 0) != 0) continue;
      std::string rest = name.substr(folder.size());
      rest = rest.substr(0, rest.find('/') == std::string::npos ? rest.size() : rest.find('/') + 1);
      if (listing.find(">" + HtmlEscape(rest) + "<") == std::string::npos)
        listing += "<a href=\"" + HtmlEscape(rest) + "\">" + HtmlEscape(rest) + "</a>\n";
    }
    if (listing.empty()) {
      ctx.res.status = 404;
      ctx.res.set_content("404 page not found", "text/plain; charset=utf-8");
      return;
    }
    ctx.res.set_content("<pre>\n" + listing + "</pre>\n", "text/html; charset=utf-8");
  });
  return {};
}

}  // namespace hx::orchestrator::management::dashboard
