#include "orchestrator/report/report.h"

namespace hx::orchestrator::report {

std::string WorkerKey(const std::string& group_id, const std::string& id) {
  return group_id + ":" + id;
}

DefaultReport::DefaultReport(std::chrono::nanoseconds window_size,
                             std::chrono::nanoseconds refresh_interval, GroupMaker make_group)
    : StartedAt(std::chrono::steady_clock::now()),
      window_size_(window_size),
      refresh_interval_(refresh_interval),
      make_group_(std::move(make_group)) {}

std::shared_ptr<worker::Consumer> DefaultReport::Find(const std::string& group_id,
                                                      const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = workers_.find(WorkerKey(group_id, id));
  return it == workers_.end() ? nullptr : it->second;
}

hx::Result<std::shared_ptr<consumer::ReportingWorker>> DefaultReport::WithNewWorker(
    std::stop_token stop, const std::string& id, const std::string& group_id,
    const std::string& group_type) {
  std::shared_ptr<worker::Consumer> record = Find(group_id, id);
  if (record) {
    if (!record->IsAlive()) {
      record->SetAlive(true);
      // Removal ended the windows' periodic processing; without it the figures would freeze.
      record->Start(stop, refresh_interval_);
    }
  } else if (group_type == worker::kConsumerGroupType) {
    record = worker::NewConsumer(stop, id, {group_id, window_size_, refresh_interval_});
  } else {
    return hx::Fail(hx::kInvalidArgument, "invalid group type");
  }
  if (auto st = AddWorker(record); !st) return std::unexpected(st.error());
  return std::shared_ptr<consumer::ReportingWorker>(record);
}

hx::Status DefaultReport::AddWorker(const std::shared_ptr<worker::Consumer>& w) {
  std::lock_guard lock(mu_);
  if (!w) return hx::Fail(hx::kInvalidArgument, "nil worker received");
  const std::string group_id = w->GetGroupIdentifier();
  auto it = groups_.find(group_id);
  if (it == groups_.end()) {
    auto g = make_group_(group_id, w->GetGroupType(), window_size_);
    if (!g) return hx::Fail(hx::join(g.error(), "failed to create group reporting"));
    it = groups_.emplace(group_id, *g).first;
  }
  if (auto st = it->second->Add(w); !st)
    return hx::Fail(hx::join(st.error(), "failed to add worker to group reporting"));
  workers_[WorkerKey(group_id, w->GetIdentifier())] = w;
  return {};
}

hx::Status DefaultReport::RemoveWorker(const std::shared_ptr<consumer::ReportingWorker>& w) {
  std::lock_guard lock(mu_);
  if (!w) return hx::Fail(hx::kInvalidArgument, "nil worker received");
  auto g = groups_.find(w->Group);
  if (g == groups_.end())
    return hx::Fail(hx::join(hx::Error(hx::kNotFound, "worker group not found"),
                             "failed to remove worker from group reporting"));
  auto rec = workers_.find(WorkerKey(w->Group, w->Identifier));
  if (rec == workers_.end()) return hx::Fail(hx::kNotFound, "worker not found");
  rec->second->SetAlive(false);
  return g->second->Remove(rec->second);
}

std::map<std::string, std::shared_ptr<group::Group>> DefaultReport::Groups() const {
  std::lock_guard lock(mu_);
  return groups_;
}

std::int64_t DefaultReport::TotalWorkers() const {
  std::int64_t n = 0;
  for (const auto& [id, g] : Groups()) n += g->WorkerCount();
  return n;
}

std::uint64_t DefaultReport::TotalErrors() const {
  std::uint64_t n = 0;
  for (const auto& [id, g] : Groups()) n += g->ErrorCount();
  return n;
}

}  // namespace hx::orchestrator::report
