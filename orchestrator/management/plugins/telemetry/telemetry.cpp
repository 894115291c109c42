#include "orchestrator/management/plugins/telemetry/telemetry.h"

#ifdef _WIN32
#include <winsock2.h>  // gethostname
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hx::orchestrator::management::telemetry {

namespace {

std::string EscapeLabel(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string LabelText(const std::vector<std::pair<std::string, std::string>>& labels,
                      const std::string& extra_key = {}, const std::string& extra_value = {}) {
  std::string out;
  for (const auto& [k, v] : labels) out += (out.empty() ? "" : ",") + k + "=\"" + EscapeLabel(v) + "\"";
  if (!extra_key.empty())
    out += (out.empty() ? "" : ",") + extra_key + "=\"" + EscapeLabel(extra_value) + "\"";
  return out.empty() ? "" : "{" + out + "}";
}

std::string Float(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void Header(std::string& out, const std::string& name, const char* help, const char* type) {
  out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

template <class Map>
void Series(std::string& out, const std::string& name, const char* help, const char* type,
            const Map& values) {
  if (values.empty()) return;
  Header(out, name, help, type);
  for (const auto& [labels, v] : values) out += name + LabelText(labels) + " " + std::to_string(v) + "\n";
}

}  // namespace

void Recorder::WorkerStarted(const std::string& tenant, const std::string& group) {
  std::lock_guard lock(mu_);
  ++workers_[{{"group", group}, {"tenant", tenant}}];
}
void Recorder::WorkerStopped(const std::string& tenant, const std::string& group) {
  std::lock_guard lock(mu_);
  --workers_[{{"group", group}, {"tenant", tenant}}];
}
void Recorder::MessageReceived(const std::string& tenant) {
  std::lock_guard lock(mu_);
  ++consumed_[{{"tenant", tenant}}];
}
void Recorder::MessageProcessingStarted(const std::string& tenant) {
  std::lock_guard lock(mu_);
  ++inflight_[{{"tenant", tenant}}];
}
void Recorder::MessageProcessingEnded(const std::string& tenant) {
  std::lock_guard lock(mu_);
  --inflight_[{{"tenant", tenant}}];
}
void Recorder::MessageProcessed(const std::string& tenant, std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  std::lock_guard lock(mu_);
  auto& h = duration_[{{"tenant", tenant}}];
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i)
    if (seconds <= kDurationBuckets[i]) ++h.buckets[i];
  ++h.count;
  h.sum += seconds;
}
void Recorder::MessageFailed(const std::string& tenant, const std::string& topic,
                             const std::string& category) {
  std::lock_guard lock(mu_);
  ++failures_[{{"category", category}, {"tenant", tenant}, {"topic", topic}}];
}

std::string Recorder::Expose() const {
  std::lock_guard lock(mu_);
  std::string out;
  Series(out, "async_messaging_consumed_messages_total",
         "Number of messages received for processing", "counter", consumed_);
  if (!duration_.empty()) {
    const std::string name = "async_messaging_process_duration_seconds";
    Header(out, name, "Time spent processing a consumed message", "histogram");
    for (const auto& [labels, h] : duration_) {
      for (std::size_t i = 0; i < kDurationBuckets.size(); ++i)
        out += name + "_bucket" + LabelText(labels, "le", Float(kDurationBuckets[i])) + " " +
               std::to_string(h.buckets[i]) + "\n";
      out += name + "_bucket" + LabelText(labels, "le", "+Inf") + " " + std::to_string(h.count) + "\n";
      out += name + "_sum" + LabelText(labels) + " " + Float(h.sum) + "\n";
      out += name + "_count" + LabelText(labels) + " " + std::to_string(h.count) + "\n";
    }
  }
  Series(out, "async_messaging_process_failures_total",
         "Number of messages that failed processing, by category", "counter", failures_);
  Series(out, "async_messaging_process_inflight",
         "Number of messages currently being processed, by tenant", "gauge", inflight_);
  Series(out, "async_messaging_workers_active", "Number of active consumer workers, by tenant",
         "gauge", workers_);
  return out;
}

hx::Result<std::shared_ptr<Telemetry>> NewTelemetry(const std::string& service_name,
                                                    const std::string& service_version) {
  std::shared_ptr<Telemetry> t(new Telemetry());
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0)
    return hx::Fail(hx::wrap(hx::Error(hx::kIO, std::strerror(errno)), "get hostname"));
  if (!service_name.empty()) t->resource_.emplace_back("service_name", service_name);
  if (!service_version.empty()) t->resource_.emplace_back("service_version", service_version);
  t->resource_.emplace_back("host_name", host);
  return t;
}

std::string Telemetry::Expose() const {
  std::string out = "# HELP target_info Target metadata\n# TYPE target_info gauge\ntarget_info" +
                    LabelText(resource_) + " 1\n";
  return out + recorder_->Expose();
}

hx::Status Telemetry::Register(Router& router) {
  router.Get("/metrics", [this](Context& ctx) {
    ctx.res.set_content(Expose(), "text/plain; version=0.0.4; charset=utf-8");
  });
  return {};
}

hx::Status Telemetry::Shutdown() { return {}; }

}  // namespace hx::orchestrator::management::telemetry
