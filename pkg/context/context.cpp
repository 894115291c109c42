#include "pkg/context/context.h"

#include <functional>
#include <map>
#include <thread>

namespace hx {

struct Context::State {
  std::stop_source source;
  mutable std::mutex mu;
  std::optional<Error> cause;  // guarded by mu; set once, before source.request_stop()
  std::optional<Clock::time_point> deadline;  // fixed at creation
  std::shared_ptr<State> parent;              // keeps the parent's cause readable
  std::optional<std::stop_callback<std::function<void()>>> on_parent;

  void Cancel(Error err) {
    {
      std::lock_guard lock(mu);
      if (cause) return;
      cause = std::move(err);
    }
    source.request_stop();
  }
  Error Cause() const {
    std::lock_guard lock(mu);
    if (cause) return *cause;
    return Error(kCanceled, "context canceled");
  }
};

namespace {

Error DeadlineExceeded() { return Error(kTimeout, "context deadline exceeded"); }

// One thread for every deadline of the process: it sleeps until the earliest deadline and
// cancels the contexts whose time has come. It holds contexts weakly, so a context that is gone
// costs nothing but its entry until its deadline.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();  // never destroyed: its thread may run
    return *service;                                    // during static destruction
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    bool earliest = timers_.empty() || when < timers_.begin()->first;
    timers_.emplace(when, std::move(state));
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Loop(); }).detach();
    } else if (earliest) {
      cv_.notify_one();
    }
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = timers_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = timers_.begin()->second.lock();
      timers_.erase(timers_.begin());
      if (state) {
        lock.unlock();
        state->Cancel(DeadlineExceeded());
        state.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> timers_;  // by mu_
  bool thread_started_ = false;                                                      // by mu_
};

}  // namespace

Context::Context() = default;

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  if (parent.state_) {
    state->parent = parent.state_;
    state->deadline = parent.state_->deadline;
    State* child = state.get();
    // Runs at once when the parent is already cancelled.
    state->on_parent.emplace(parent.state_->source.get_token(), std::function<void()>([child] {
                               child->Cancel(child->parent->Cause());
                             }));
  }
  return Context(std::move(state));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context ctx = WithCancel(parent);
  State& s = *ctx.state_;
  if (!s.deadline || deadline < *s.deadline) s.deadline = deadline;
  if (deadline <= Clock::now()) {
    s.Cancel(DeadlineExceeded());
  } else if (!s.source.stop_requested()) {
    TimerService::Get().Add(deadline, ctx.state_);
  }
  return ctx;
}

void Context::Cancel() const {
  if (state_) state_->Cancel(Error(kCanceled, "context canceled"));
}

void Context::Cancel(Error cause) const {
  if (state_) state_->Cancel(std::move(cause));
}

bool Context::Done() const noexcept { return state_ && state_->source.stop_requested(); }

std::stop_token Context::Token() const noexcept {
  return state_ ? state_->source.get_token() : std::stop_token();
}

Status Context::Err() const {
  if (!Done()) return {};
  return Fail(state_->Cause());
}

Error Context::Cause() const {
  if (!state_) return Error(kCanceled, "context canceled");
  return state_->Cause();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, Token(), [] { return false; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  SleepFor(Token(), timeout);
  return Done();
}

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace hx
