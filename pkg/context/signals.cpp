#include "pkg/context/signals.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "pkg/context/signals_platform.h"

namespace hx {
namespace {

class Hub {
 public:
  static Hub& Get() {
    static Hub* hub = new Hub();  // never destroyed: its thread runs until the process ends
    return *hub;
  }

  uint64_t Add(std::vector<int> signals, std::function<void(int)> fn) {
    std::lock_guard lock(mu_);
    Start();
    uint64_t id = ++next_id_;
    for (int s : signals) {
      if (refs_[s]++ == 0) signals_internal::Catch(s);
    }
    subs_[id] = Sub{std::set<int>(signals.begin(), signals.end()),
                    std::make_shared<std::function<void(int)>>(std::move(fn))};
    return id;
  }

  void Remove(uint64_t id) {
    // Wait for a callback in progress, unless we are that callback's thread.
    std::unique_lock dispatch(dispatch_mu_, std::defer_lock);
    if (std::this_thread::get_id() != dispatching_) dispatch.lock();
    std::lock_guard lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    for (int s : it->second.signals) {
      if (--refs_[s] == 0) {
        signals_internal::Release(s);
        refs_.erase(s);
      }
    }
    subs_.erase(it);
  }

 private:
  struct Sub {
    std::set<int> signals;
    std::shared_ptr<std::function<void(int)>> fn;
  };

  void Start() {  // REQUIRES: mu_ held
    if (started_) return;
    started_ = true;
    signals_internal::StartDelivery([](int signo) { Get().Dispatch(signo); });
  }

  void Dispatch(int signo) {
    std::lock_guard dispatch(dispatch_mu_);
    dispatching_ = std::this_thread::get_id();
    std::vector<std::shared_ptr<std::function<void(int)>>> fns;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, sub] : subs_)
        if (sub.signals.count(signo)) fns.push_back(sub.fn);
    }
    for (auto& fn : fns) (*fn)(signo);
    dispatching_ = std::thread::id();
  }

  std::mutex dispatch_mu_;  // held while callbacks run
  std::mutex mu_;
  std::atomic<std::thread::id> dispatching_;  // the thread running callbacks, if any
  bool started_ = false;                      // by mu_
  uint64_t next_id_ = 0;                      // by mu_
  std::map<uint64_t, Sub> subs_;              // by mu_
  std::map<int, int> refs_;                   // by mu_: subscribers per signal
};

}  // namespace

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void SignalSubscription::Reset() {
  if (id_ != 0) Hub::Get().Remove(id_);
  id_ = 0;
}

SignalSubscription OnSignals(std::vector<int> signals, std::function<void(int)> fn) {
  return SignalSubscription(Hub::Get().Add(std::move(signals), std::move(fn)));
}

struct SignalWaiter::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<int> got;  // guarded by mu
};

SignalWaiter::SignalWaiter(std::vector<int> signals) : state_(std::make_shared<State>()) {
  sub_ = OnSignals(std::move(signals), [state = state_](int s) {
    std::lock_guard lock(state->mu);
    if (!state->got) state->got = s;
    state->cv.notify_all();
  });
}

SignalWaiter::~SignalWaiter() = default;

Result<int> SignalWaiter::Wait(std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait(lock, stop, [&] { return state_->got.has_value(); }))
    return Fail(kCanceled, "signal wait canceled");
  return *state_->got;
}

Result<int> WaitSignal(std::stop_token stop, std::vector<int> signals) {
  return SignalWaiter(std::move(signals)).Wait(stop);
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    default:
      return signals_internal::SystemSignalName(signo);
  }
}

}  // namespace hx
