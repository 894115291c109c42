#include "messenger/internal/storage/storage.h"

namespace hx::messenger::storage {

Ticker::Ticker(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool Ticker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = tickets_++;
  waiting_.insert(ticket);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      cv_.wait_until(lock, stop, next_, [] { return false; });
      continue;
    }
    if (*waiting_.begin() != ticket) {
      // The tick is due but belongs to a caller that waits longer: it takes it and wakes us.
      cv_.wait(lock, stop, [&] { return *waiting_.begin() == ticket || now < next_; });
      continue;
    }
    next_ += period_;
    if (next_ <= now) next_ = now + period_;  // ticks missed while nobody waited are dropped
    waiting_.erase(ticket);
    cv_.notify_all();
    return true;
  }
  waiting_.erase(ticket);
  cv_.notify_all();
  return false;
}

std::size_t Ticker::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

StorageService::StorageService(std::shared_ptr<StorageReader> reader,
                               std::shared_ptr<StorageWriter> writer)
    : reader_(std::move(reader)), writer_(std::move(writer)) {}

StorageService::~StorageService() {
  for (auto& t : checks_) t.request_stop();
}

void StorageService::HealthCheck(StatusSink sink, std::shared_ptr<Ticker> ticks,
                                 std::stop_token stop) {
  auto forward = [this, sink](const HealthCheckStatus& s) {
    {
      std::lock_guard lock(mu_);
      (s.service == ServiceKind::kReader ? reader_healthy_ : writer_healthy_).store(s.status);
    }
    if (sink) sink(s);
  };
  auto run = [forward, ticks, stop](auto component) {
    return [forward, ticks, stop, component](std::stop_token own) {
      std::stop_source both;
      std::stop_callback a(stop, [&both] { both.request_stop(); });
      std::stop_callback b(own, [&both] { both.request_stop(); });
      component->HealthCheck(forward, *ticks, both.get_token());
    };
  };
  checks_.emplace_back(run(reader_));
  checks_.emplace_back(run(writer_));
}

std::shared_ptr<StorageManager> NewStorageService(std::shared_ptr<StorageReader> reader,
                                                  std::shared_ptr<StorageWriter> writer) {
  return std::make_shared<StorageService>(std::move(reader), std::move(writer));
}

}  // namespace hx::messenger::storage
