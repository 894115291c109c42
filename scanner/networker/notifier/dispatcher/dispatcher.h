// scanner/networker/notifier/dispatcher/dispatcher.h: hands every batch to every subscriber.
//
//   auto d = New({.retryInterval = 10s, .retries = 12, .report = report});
//   d->AddSubscriber(balancedGrpc);
//   d->Dispatch(ctx, event);   // returns once the deliveries are under way
//   ...
//   d->Close();                // ends the deliveries still under way and waits for them
//
// Each (subscriber, event) pair is delivered on a delivery task of its own: an attempt at once,
// then one at every tick of a ticker with period `retryInterval` (a tick that falls due while an
// attempt runs is kept, later ones are dropped), at most max(retries, 1) attempts; after the
// last failure the batch is dropped for that subscriber. Failed attempts are logged and counted
// as notifier errors, except cancellations.
//
// At most `maxInFlight` deliveries run at once. Dispatch waits for a free slot (until its
// context ends or the dispatcher is closed), so when deliveries cannot finish (no messenger
// known, messenger down) the batch queue behind the dispatcher fills up and the notifier and
// the scan slow down, instead of delivery tasks piling up without bound. Close cancels every
// delivery still waiting or retrying (their batches are dropped) and joins their tasks.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "scanner/networker/components.h"
#include "scanner/networker/report/metrics.h"

namespace hx::scanner::networker::notifier {

inline constexpr int kDefaultMaxInFlight = 64;

struct DispatcherOptions {
  std::chrono::nanoseconds retryInterval{};  // not above 0: 10 s, with a warning
  std::int64_t retries = 0;                  // attempts per batch and subscriber (at least one)
  std::shared_ptr<report::Metrics> report{};   // may be absent
  std::optional<hx::log::Logger> logger{};     // the default logger when absent
  int maxInFlight = kDefaultMaxInFlight;     // deliveries at once; not above 0: the default
};

class EventDispatcher final : public Dispatcher {
 public:
  explicit EventDispatcher(DispatcherOptions options);
  ~EventDispatcher() override;

  void AddSubscriber(std::shared_ptr<Delivery> delivery) override;
  // Starts one delivery per subscriber, waiting while `maxInFlight` are under way. Fails only
  // when `ctx` ends while it waits (the event is then not delivered to the subscribers not yet
  // started). After Close the event is dropped and the result is ok.
  hx::Status Dispatch(const hx::Context& ctx, const event::Event& ev) override;
  // The same for an event the caller hands over (no copy is made).
  hx::Status Dispatch(const hx::Context& ctx, std::shared_ptr<const event::Event> ev);
  // Cancels the deliveries under way and waits for their tasks. Later dispatches drop their
  // events. Closing twice is harmless.
  void Close();

  std::chrono::nanoseconds RetryInterval() const { return retryInterval_; }
  // Deliveries under way now.
  int InFlight() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void Deliver(const std::shared_ptr<Delivery>& subscriber, const hx::Context& ctx,
               const event::Event& ev);
  void ReapLocked(std::unique_lock<std::mutex>& lock);  // REQUIRES: mu_ held

  const std::chrono::nanoseconds retryInterval_;
  const std::int64_t retries_;
  const std::shared_ptr<report::Metrics> report_;
  const hx::log::Logger logger_;
  const int maxInFlight_;

  std::shared_mutex subscribersMu_;
  std::vector<std::shared_ptr<Delivery>> subscribers_;  // guarded by subscribersMu_

  // Cancelled by Close: ends every delivery and every waiting Dispatch.
  const hx::Context life_;
  mutable std::mutex mu_;
  std::condition_variable_any slotFreed_;
  std::list<Task> tasks_;  // guarded by mu_; finished ones are joined by the next Dispatch
  int inFlight_ = 0;       // guarded by mu_
};

std::shared_ptr<EventDispatcher> New(DispatcherOptions options);

}  // namespace hx::scanner::networker::notifier
