#include "orchestrator/messaging/multi_consumer.h"

#include "orchestrator/utils/uuid.h"

namespace hx::orchestrator::messaging {

MultiConsumer::MultiConsumer(log::Logger logger, std::chrono::nanoseconds empty_poll)
    : logger_(std::move(logger)), empty_poll_(empty_poll) {}

MultiConsumer::~MultiConsumer() {
  Close();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    t.request_stop();
    t.join();
  }
}

hx::Status MultiConsumer::AddConsumer(std::stop_token stop,
                                      std::shared_ptr<MessageConsumer> consumer,
                                      std::function<void(const hx::Error&)> on_failed) {
  std::lock_guard lock(mu_);
  const std::string id = NewUuid();
  consumers_[id] = consumer;
  count_.Add(1);
  threads_.emplace_back([this, stop, consumer, id, on_failed](std::stop_token own) {
    // The task ends on the caller's token or when the multi-consumer is destroyed.
    CancelScope scope(stop);
    std::stop_callback forward(own, [&scope] { scope.Cancel(); });
    Pipe(scope.Token(), consumer, id, on_failed);
  });
  return {};
}

void MultiConsumer::Pipe(std::stop_token stop, std::shared_ptr<MessageConsumer> source,
                         std::string id, const std::function<void(const hx::Error&)>& on_failed) {
  hx::Error reason(hx::kUnknown);
  for (;;) {
    auto delivery = source->Consume(stop);
    if (!delivery) {
      reason = delivery.error();
      break;
    }
    auto st = messages_.Put(*delivery, {stop, stop_signal_.get_token()});
    if (st == ChanStatus::kOk) continue;
    (void)(*delivery)->Nack();
    reason = stop.stop_requested() ? hx::Error(hx::kCanceled, "context canceled")
                                   : hx::Error(kStopSignal, "received stop signal");
    break;
  }
  const bool removed = RemoveFailed(id);
  const bool canceled = hx::is(reason, hx::kCanceled);
  logger_.Log(canceled ? log::Level::kInfo : log::Level::kError,
              "stopped consuming messages from consumer in multi-consumer context",
              {log::A("reason", reason.message())});
  if (removed && on_failed && !canceled && !hx::is(reason, kStopSignal)) on_failed(reason);
}

bool MultiConsumer::RemoveFailed(const std::string& id) {
  std::shared_ptr<MessageConsumer> source;
  {
    std::lock_guard lock(mu_);
    auto it = consumers_.find(id);
    if (it == consumers_.end()) return false;  // closed meanwhile
    count_.Add(-1);
    source = it->second;
    consumers_.erase(it);
    // With no source left the multi-consumer stays open: sources added later still deliver.
    source->Close();
  }
  return true;
}

hx::Result<Delivery> MultiConsumer::Consume(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return hx::Fail(hx::kCanceled, "context canceled");
    if (stop_signal_.stop_requested()) return hx::Fail(kStopSignal, "received stop signal");
    Delivery d;
    const Deadline deadline =
        count_.Get() > 0 ? Deadline{} : Deadline{std::chrono::steady_clock::now() + empty_poll_};
    auto st = messages_.Recv(d, {stop, stop_signal_.get_token()}, deadline);
    if (st == ChanStatus::kOk) return d;
  }
}

void MultiConsumer::Close() {
  std::map<std::string, std::shared_ptr<MessageConsumer>> sources;
  {
    std::lock_guard lock(mu_);
    stop_signal_.request_stop();
    sources.swap(consumers_);
  }
  for (auto& [id, s] : sources) s->Close();
}

}  // namespace hx::orchestrator::messaging
