// orchestrator/actor/orchestrator/fakes_test.h: what the orchestrator tests run against: a
// consumer actor that records what it is told, a log sink that can be waited on, and a tenant
// monitor over a tenant list that the test sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orchestrator/actor/engine.h"
#include "orchestrator/actor/messages.h"
#include "orchestrator/actor/orchestrator/orchestrator.h"
#include "orchestrator/logger/logger.h"
#include "orchestrator/tenants/tenants.h"

namespace hx::orchestrator::orchestrators::testing {

// Bound of every wait for something the actors do on their own threads; reached only when the
// awaited event never happens.
inline constexpr auto kPatience = std::chrono::seconds(30);

// What the recording consumers saw, by actor address.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;  // one entry per Started, in order
  std::vector<std::string> stopped;  // one entry per Stopped, in order
  std::map<std::string, std::vector<std::uint16_t>> amounts;  // SetProcessors received
  bool hold_stops = false;  // while true, a consumer's Stopped waits

  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, pred);
  }
  void Release() {
    std::lock_guard lock(mu);
    hold_stops = false;
    cv.notify_all();
  }
  std::size_t Started() {
    std::lock_guard lock(mu);
    return started.size();
  }
  std::vector<std::string> StartedSnapshot() {
    std::lock_guard lock(mu);
    return started;
  }
  std::vector<std::string> StoppedSnapshot() {
    std::lock_guard lock(mu);
    return stopped;
  }
  std::vector<std::uint16_t> AmountsOf(const std::string& address) {
    std::lock_guard lock(mu);
    return amounts[address];
  }
  // The latest consumer started under `prefix` (an orchestrator's address).
  std::string LatestUnder(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (auto it = started.rbegin(); it != started.rend(); ++it)
      if (it->starts_with(prefix + "/")) return *it;
    return {};
  }
};

// A consumer actor that records Started, SetProcessors and Stopped and answers Ping.
class RecordingConsumer : public actor::Actor {
 public:
  explicit RecordingConsumer(Board* board) : board_(board) {}
  hx::Status Receive(actor::Context& ctx) override {
    std::unique_lock lock(board_->mu);
    if (ctx.As<actor::Started>()) {
      board_->started.push_back(ctx.Self().address);
    } else if (auto* m = ctx.As<actor::SetProcessors>()) {
      board_->amounts[ctx.Self().address].push_back(m->Amount);
    } else if (ctx.As<actor::Ping>()) {
      ctx.Respond(actor::Pong{});
    } else if (ctx.As<actor::Stopped>()) {
      board_->cv.wait(lock, [&] { return !board_->hold_stops; });
      board_->stopped.push_back(ctx.Self().address);
    }
    board_->cv.notify_all();
    return {};
  }

 private:
  Board* board_;
};

inline ChildFunc RecordingConsumers(Board* board) {
  return [board](log::Logger) -> actor::Producer {
    return [board] { return std::make_unique<RecordingConsumer>(board); };
  };
}

// Keeps every record and lets a test wait for one.
class LogBook : public log::Sink {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Write(const log::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    cv_.notify_all();
  }
  int CountOf(std::string_view message) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(records_.begin(), records_.end(),
                                          [&](const log::Record& r) { return r.message == message; }));
  }
  // True when a record with this message carries this attribute.
  bool Has(std::string_view message, std::string_view key, std::string_view value) {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message != message) continue;
      for (const auto& a : r.attrs)
        if (a.key == key && a.value == value) return true;
    }
    return false;
  }
  bool WaitFor(std::string_view message) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::any_of(records_.begin(), records_.end(),
                         [&](const log::Record& r) { return r.message == message; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<log::Record> records_;
};

// A tenant list that the test changes between monitor cycles.
class ListSource : public tenants::Source {
 public:
  void Set(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    names_ = std::move(names);
  }
  hx::Result<std::vector<tenants::Tenant>> ListTenants() override {
    std::lock_guard lock(mu_);
    std::vector<tenants::Tenant> out;
    for (const auto& n : names_) out.push_back({n});
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// The tenant monitor, with the subscriptions it was asked for kept for the test to look at.
class WatchedMonitor : public tenants::Monitor {
 public:
  explicit WatchedMonitor(std::shared_ptr<tenants::TenantMonitor> inner) : inner(std::move(inner)) {}
  void Start(std::stop_token stop) override { inner->Start(stop); }
  std::shared_ptr<tenants::ActionQueue> Subscribe(const std::string& id) override {
    auto queue = inner->Subscribe(id);
    std::lock_guard lock(mu);
    subscribed.push_back(id);
    queues.push_back(queue);
    return queue;
  }
  void Unsubscribe(const std::string& id) override {
    inner->Unsubscribe(id);
    std::lock_guard lock(mu);
    unsubscribed.push_back(id);
  }

  std::shared_ptr<tenants::TenantMonitor> inner;
  std::mutex mu;
  std::vector<std::string> subscribed;
  std::vector<std::string> unsubscribed;
  std::vector<std::shared_ptr<tenants::ActionQueue>> queues;
};

}  // namespace hx::orchestrator::orchestrators::testing
