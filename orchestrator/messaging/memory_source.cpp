#include "orchestrator/messaging/memory_source.h"

namespace hx::orchestrator::messaging {

hx::Status MemoryDelivery::Settle(Outcome o) {
  std::lock_guard lock(mu_);
  if (outcome_ != Outcome::kNone) return hx::Fail(hx::kClosed, "delivery already settled");
  outcome_ = o;
  return {};
}

hx::Status MemoryDelivery::Ack() {
  if (fail_ack) return hx::Fail(hx::kUnavailable, "ack failed");
  return Settle(Outcome::kAcked);
}

hx::Status MemoryDelivery::Discard() { return Settle(Outcome::kDiscarded); }

hx::Status MemoryDelivery::Nack() {
  if (fail_nack) return hx::Fail(hx::kUnavailable, "nack failed");
  if (auto s = Settle(Outcome::kReleased); !s) return s;
  if (source_ != nullptr) {
    MemoryMessage again = m_;
    source_->Redeliver(std::make_shared<MemoryDelivery>(std::move(again), source_));
  }
  return {};
}

hx::Result<std::int64_t> MemoryDelivery::NotBefore() const {
  if (!m_.not_before) return hx::Fail(hx::kNotFound, "message has no x-not-before annotation");
  return *m_.not_before;
}

hx::Status MemoryDelivery::SendToDLQ(const DLQReason& reason) {
  if (!m_.has_dlq) return {};
  if (fail_dlq) return hx::Fail(hx::kUnavailable, "dead-letter publish failed");
  std::lock_guard lock(mu_);
  dlq_ = reason;
  return {};
}

std::shared_ptr<MemoryDelivery> MemorySource::Push(MemoryMessage m) {
  auto d = std::make_shared<MemoryDelivery>(std::move(m), this);
  queue_.TryPut(d);
  return d;
}

void MemorySource::Redeliver(std::shared_ptr<MemoryDelivery> d) {
  released_.fetch_add(1);
  queue_.TryPut(std::move(d));
}

void MemorySource::Close() {
  ended_ = true;
  queue_.Close();
}

void MemorySource::Break(hx::Error err) {
  std::lock_guard lock(mu_);
  broken_ = std::move(err);
  ended_ = true;
  queue_.Close();
}

hx::Result<Delivery> MemorySource::Consume(std::stop_token stop) {
  if (ended_.load()) {
    std::lock_guard lock(mu_);
    if (broken_) return std::unexpected(*broken_);
    return hx::Fail(hx::kClosed, "source closed");
  }
  Delivery d;
  switch (queue_.Recv(d, {stop})) {
    case ChanStatus::kOk:
      return d;
    case ChanStatus::kStopped:
      return hx::Fail(hx::kCanceled, "context canceled");
    default: {
      std::lock_guard lock(mu_);
      if (broken_) return std::unexpected(*broken_);
      return hx::Fail(hx::kClosed, "source closed");
    }
  }
}

}  // namespace hx::orchestrator::messaging
