#include "orchestrator/report/metrics/worker/worker.h"

#include <functional>

namespace hx::orchestrator::report::worker {

Consumer::Consumer(std::string identifier, const Options& options)
    : consumer::ReportingWorker(std::move(identifier), options.GroupId, options.WindowSize),
      Restarts(options.WindowSize),
      started_(std::chrono::steady_clock::now()),
      interval_(options.RefreshInterval) {}

Consumer::~Consumer() { Stop(); }

void Consumer::SetAlive(bool alive) {
  if (alive) Restarts.Add();
  alive_.Set(alive);
}

void Consumer::Start(std::stop_token parent, std::chrono::nanoseconds interval) {
  Stop();
  std::lock_guard lock(mu_);
  interval_ = interval;
  stop_ = std::stop_source();
  if (parent.stop_possible()) {
    link_.emplace(parent, std::function<void()>([src = stop_]() mutable { src.request_stop(); }));
  }
  const auto token = stop_.get_token();
  for (window::Window* w : {&Messages, &DLQ, &Errors}) {
    threads_.emplace_back([w, token, interval] { w->StartProcessing(token, interval); });
  }
}

void Consumer::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    link_.reset();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool Consumer::Processing() const {
  std::lock_guard lock(mu_);
  return !threads_.empty() && !stop_.stop_requested();
}

std::shared_ptr<Consumer> NewConsumer(std::stop_token parent, std::string identifier,
                                      const Options& options) {
  auto c = std::make_shared<Consumer>(std::move(identifier), options);
  c->Start(parent, options.RefreshInterval);
  return c;
}

}  // namespace hx::orchestrator::report::worker
