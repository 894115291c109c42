#include "messenger/internal/storage/storage.h"

namespace hx::messenger::storage {

Ticker::Ticker(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool Ticker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
      next_ += period_;
      if (next_ <= now) next_ = now + period_;  // ticks missed while nobody waited are dropped
      return true;
    }
    auto until = next_;
    cv_.wait_until(lock, stop, until, [] { return false; });
  }
  return false;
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
