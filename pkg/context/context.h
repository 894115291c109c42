// pkg/context/context.h: cancellation with a cause, shared by every loop of the scanner programs.
//
// A Context is a cheap, copyable handle on a cancellation state: a std::stop_source plus the
// first cause given when it was cancelled. Loops take ctx.Token() (a std::stop_token) and end when
// it is triggered; whoever owns the context calls Cancel().
//
//   hx::Context run = hx::Context::WithCancel(outer);   // cancelled with outer, or on its own
//   hx::Context call = hx::Context::WithTimeout(run, std::chrono::seconds(5));
//   ... worker(run.Token()) ...
//   run.Cancel();                    // Cause() is kCanceled
//   run.Cancel(hx::Error(kX, "..."));  // only the first cause counts
//
// A child is cancelled when its parent is, with the parent's cause; cancelling a child never
// touches the parent. A context made by WithTimeout/WithDeadline cancels itself with a kTimeout
// cause ("context deadline exceeded") when the deadline passes.
//
// Thread-safety: every operation may be called concurrently from any thread. A default-made
// Context is Background(): never cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "pkg/errors/error.h"

namespace hx {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled (Cancel() on it does nothing).
  Context();
  static Context Background() { return Context(); }

  // A child that is cancelled by Cancel() or when `parent` is.
  static Context WithCancel(const Context& parent);
  // A child that is also cancelled with kTimeout when `deadline` passes (at once when it has
  // passed already). The child's deadline is the earlier of its own and its parent's.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  // Cancels this context and its children. The first call's cause is kept; later calls do
  // nothing. Background contexts ignore it.
  void Cancel() const;
  void Cancel(Error cause) const;

  // True once cancelled.
  bool Done() const noexcept;
  // The token loops wait on; triggered on cancellation.
  std::stop_token Token() const noexcept;
  // Ok while running; the cause once cancelled.
  Status Err() const;
  // The cause of the cancellation: the first Error given to Cancel(), the parent's cause when
  // the parent ended it, kTimeout ("context deadline exceeded") when its deadline passed, and
  // kCanceled ("context canceled") otherwise, also while the context is still running.
  Error Cause() const;
  // The deadline of this context or of its nearest ancestor with one.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is cancelled.
  void Wait() const;
  // Blocks until the context is cancelled or `timeout` passed; returns Done().
  bool WaitFor(Clock::duration timeout) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null for Background
};

// Sleeps for `d` unless `stop` is triggered first. Returns true when the whole time passed,
// false when stopped.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);

// Waits on `cv` (with `lock` held, as for std::condition_variable_any::wait) until `pred()` holds
// or `stop` is triggered; returns pred(). Same as cv.wait(lock, stop, pred), kept here so callers
// find the cancellable form beside the other helpers.
template <class Lock, class Pred>
bool WaitUntil(std::condition_variable_any& cv, Lock& lock, std::stop_token stop, Pred pred) {
  return cv.wait(lock, stop, std::move(pred));
}

// The same with a time limit: returns pred() after `pred()` held, `stop` was triggered or
// `deadline` passed.
template <class Lock, class Clock, class Duration, class Pred>
bool WaitUntil(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
               std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
  return cv.wait_until(lock, stop, deadline, std::move(pred));
}

}  // namespace hx
