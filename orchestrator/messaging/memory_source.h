// orchestrator/messaging/memory_source.h: an in-process message source.
//
// MemorySource hands out the deliveries pushed into it, in order. MemoryDelivery keeps its
// message in memory and records how it was settled; a released delivery (Nack) goes back to the
// end of its source, as a broker would deliver it again. Failures of Ack, Nack and SendToDLQ can
// be switched on to exercise the error paths. Used by tests and by runs without a broker.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "orchestrator/messaging/messaging.h"
#include "orchestrator/utils/chan.h"

namespace hx::orchestrator::messaging {

class MemorySource;

struct MemoryMessage {
  std::string id{};
  std::string topic{};
  std::optional<std::string> data{};
  std::string trace{};
  std::string tenant{};
  std::string queue = "jobs";
  std::optional<std::int64_t> not_before{};
  bool has_dlq = false;
};

class MemoryDelivery : public MessageConsumed {
 public:
  enum class Outcome { kNone, kAcked, kReleased, kDiscarded };

  MemoryDelivery(MemoryMessage m, MemorySource* source) : m_(std::move(m)), source_(source) {}

  hx::Status Ack() override;
  std::optional<std::string> Data() const override { return m_.data; }
  hx::Status Discard() override;
  bool HasDLQ() const override { return m_.has_dlq; }
  std::string Id() const override { return m_.id; }
  hx::Status Nack() override;
  hx::Result<std::int64_t> NotBefore() const override;
  std::string Queue() const override { return m_.queue; }
  hx::Status SendToDLQ(const DLQReason& reason) override;
  std::string Tenant() const override { return m_.tenant; }
  std::string Topic() const override { return m_.topic; }
  std::string Trace() const override { return m_.trace; }

  Outcome outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
  }
  std::optional<DLQReason> dead_lettered() const {
    std::lock_guard lock(mu_);
    return dlq_;
  }
  const MemoryMessage& message() const { return m_; }

  std::atomic<bool> fail_ack{false};
  std::atomic<bool> fail_nack{false};
  std::atomic<bool> fail_dlq{false};

 private:
  hx::Status Settle(Outcome o);
  MemoryMessage m_;
  MemorySource* source_;
  mutable std::mutex mu_;
  Outcome outcome_ = Outcome::kNone;
  std::optional<DLQReason> dlq_;
};

class MemorySource : public MessageConsumer {
 public:
  MemorySource() = default;
  // Pushes a message; gives the delivery so that tests can look at its settlement.
  std::shared_ptr<MemoryDelivery> Push(MemoryMessage m);
  void Redeliver(std::shared_ptr<MemoryDelivery> d);
  void Close() override;
  hx::Result<Delivery> Consume(std::stop_token stop) override;
  // Makes every later Consume fail with `err` (a broken source).
  void Break(hx::Error err);
  int Released() const { return released_.load(); }
  // Deliveries waiting to be consumed.
  std::size_t Pending() const { return queue_.Size(); }

 private:
  Chan<Delivery> queue_{1 << 20};
  std::mutex mu_;
  std::optional<hx::Error> broken_;  // guarded by mu_
  std::atomic<bool> ended_{false};   // closed or broken
  std::atomic<int> released_{0};
};

}  // namespace hx::orchestrator::messaging
