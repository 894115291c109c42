#include "orchestrator/report/metrics/group/group.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "pkg/duration/duration.h"

namespace hx::orchestrator::report::group {

void ConsumerMetrics::Refresh(std::chrono::nanoseconds span) {
  const float seconds = std::chrono::duration<float>(span).count();
  MessagesPerSec = static_cast<float>(Messages) / std::max(seconds, 1.0f);
}

namespace {

// A 32-bit float as JSON: the shortest text that reads back as the same float (10/3 is
// 3.3333333, not the digits of the wider double), whole numbers without a fraction.
nlohmann::ordered_json Float32(float f) {
  if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 1e15f)
    return static_cast<std::int64_t>(f);
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  double d = f;
  std::from_chars(buf, end, d);
  return d;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ConsumerMetrics& m) {
  j = nlohmann::ordered_json{{"messages", m.Messages},
                             {"messages_per_sec", Float32(m.MessagesPerSec)},
                             {"dlq", m.DLQ},
                             {"errors", m.Errors},
                             {"restarts", m.Restarts}};
}

void to_json(nlohmann::ordered_json& j, const ConsumerTemplateData& d) {
  nlohmann::ordered_json events = nlohmann::ordered_json::object();
  for (const auto& [topic, n] : d.EventsFrequency) events[topic] = n;
  j = nlohmann::ordered_json{{"name", d.WorkerName},
                             {"status", d.WorkerStatus},
                             {"identifier", d.WorkerIdentifier},
                             {"uptime", d.Uptime},
                             {"events_frequency", events},
                             {"lifetime", d.Lifetime},
                             {"window", d.Window}};
}

void to_json(nlohmann::ordered_json& j, const ConsumerGroupTemplateData& d) {
  j = nlohmann::ordered_json{{"identifier", d.GroupIdentifier},
                             {"worker_count", d.WorkerCount},
                             {"window_size", d.WindowSize},
                             {"lifetime", d.Lifetime},
                             {"window", d.Window},
                             {"workers", nlohmann::ordered_json::array()}};
  for (const auto& w : d.Workers) j["workers"].push_back(w);
}

ConsumerGroup::ConsumerGroup(std::string identifier, std::chrono::nanoseconds window_size)
    : identifier_(std::move(identifier)),
      window_size_(window_size),
      started_(std::chrono::steady_clock::now()) {}

hx::Status ConsumerGroup::Add(std::shared_ptr<worker::Worker> w) {
  auto c = std::dynamic_pointer_cast<worker::Consumer>(w);
  if (!c) return hx::Fail(hx::kInvalidArgument, "invalid worker type, expecting Consumer");
  std::lock_guard lock(mu_);
  workers_.push_back(std::move(c));
  return {};
}

hx::Status ConsumerGroup::Remove(const std::shared_ptr<worker::Worker>& w) {
  std::shared_ptr<worker::Consumer> found;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& c) {
      return c->GetIdentifier() == w->GetIdentifier();
    });
    if (it == workers_.end()) return hx::Fail(hx::kNotFound, "worker not found");
    found = *it;
    workers_.erase(it);
  }
  found->Stop();
  return {};
}

std::int64_t ConsumerGroup::WorkerCount() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(workers_.size());
}

std::uint64_t ConsumerGroup::ErrorCount() const {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (const auto& c : workers_) n += c->Errors.LifetimeCount();
  return n;
}

ConsumerGroupTemplateData ConsumerGroup::Data() const {
  std::lock_guard lock(mu_);
  ConsumerGroupTemplateData data;
  data.GroupIdentifier = identifier_;
  data.WorkerCount = static_cast<std::int64_t>(workers_.size());
  data.WindowSize = hx::FormatDuration(window_size_);
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    const auto& c = workers_[i];
    c->Restarts.Process();
    ConsumerTemplateData w;
    w.Lifetime = {c->Messages.LifetimeCount(), 0, c->DLQ.LifetimeCount(),
                  c->Errors.LifetimeCount(), c->Restarts.LifetimeCount()};
    w.Window = {c->Messages.Count(), 0, c->DLQ.Count(), c->Errors.Count(), c->Restarts.Count()};
    for (auto [sum, part] : {std::pair{&data.Lifetime, &w.Lifetime}, {&data.Window, &w.Window}}) {
      sum->Messages += part->Messages;
      sum->DLQ += part->DLQ;
      sum->Errors += part->Errors;
      sum->Restarts += part->Restarts;
    }
    const std::string name = c->GetName();
    w.WorkerName = std::to_string(i) + "#" + (name.empty() ? "Worker" : name);
    w.WorkerStatus = c->GetStatus();
    w.WorkerIdentifier = c->GetIdentifier();
    w.Uptime = hx::FormatDuration(now - c->StartedAt());
    w.EventsFrequency = c->Events.Snapshot();
    w.Lifetime.Refresh(now - c->StartedAt());
    w.Window.Refresh(window_size_);
    data.Workers.push_back(std::move(w));
  }
  data.Lifetime.Refresh(now - started_);
  data.Window.Refresh(window_size_);
  return data;
}

nlohmann::ordered_json ConsumerGroup::GetData() const { return Data(); }

hx::Result<std::shared_ptr<Group>> NewGroup(const std::string& identifier, const std::string& type,
                                            std::chrono::nanoseconds window_size) {
  if (type != worker::kConsumerGroupType)
    return hx::Fail(hx::kInvalidArgument, "invalid group type");
  return std::shared_ptr<Group>(std::make_shared<ConsumerGroup>(identifier, window_size));
}

}  // namespace hx::orchestrator::report::group
