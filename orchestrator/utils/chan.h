// orchestrator/utils/chan.h: a bounded, closable hand-over queue whose waits end on any of
// several stop tokens or a deadline.
//
// Capacity N > 0 buffers up to N values: TryPut never waits, Put waits for room. Capacity 0 is a
// hand-over point: Put returns only once a receiver took the value (or gives up on a stop, in
// which case the value was not taken). Close wakes every waiter; values already buffered can
// still be received, then Recv reports kClosed.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace hx::orchestrator {

enum class ChanStatus { kOk, kClosed, kStopped, kTimeout };

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Puts without waiting; false when the queue is full or closed (or, for a hand-over point,
  // when no receiver is waiting).
  bool TryPut(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_receivers_ == 0) return false;
      slots_.push_back(std::make_shared<Slot>(Slot{std::move(v), false}));
      recv_cv_.notify_one();
      return true;
    }
    if (slots_.size() >= capacity_) return false;
    slots_.push_back(std::make_shared<Slot>(Slot{std::move(v), false}));
    if (waiting_receivers_ > 0) recv_cv_.notify_one();
    return true;
  }

  // Puts, waiting for room (or, at a hand-over point, for a receiver to take the value).
  ChanStatus Put(T v, std::initializer_list<std::stop_token> stops, Deadline deadline = {}) {
    Wakers wakers(this, stops);
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      ++waiting_putters_;
      auto st = WaitLocked(put_cv_, lock, stops, deadline,
                           [&] { return closed_ || slots_.size() < capacity_; });
      --waiting_putters_;
      if (st != ChanStatus::kOk) return st;
      if (closed_) return ChanStatus::kClosed;
      slots_.push_back(std::make_shared<Slot>(Slot{std::move(v), false}));
      if (waiting_receivers_ > 0) recv_cv_.notify_one();
      return ChanStatus::kOk;
    }
    if (closed_) return ChanStatus::kClosed;
    auto slot = std::make_shared<Slot>(Slot{std::move(v), false});
    slots_.push_back(slot);
    recv_cv_.notify_one();
    ++waiting_putters_;
    auto st = WaitLocked(put_cv_, lock, stops, deadline, [&] { return slot->taken || closed_; });
    --waiting_putters_;
    if (slot->taken) return ChanStatus::kOk;
    std::erase(slots_, slot);
    return st == ChanStatus::kOk ? ChanStatus::kClosed : st;
  }

  ChanStatus Recv(T& out, std::initializer_list<std::stop_token> stops, Deadline deadline = {}) {
    {
      // A value that is there already is taken without arming the stop tokens.
      std::lock_guard lock(mu_);
      if (!slots_.empty()) {
        out = TakeFront();
        return ChanStatus::kOk;
      }
      if (closed_) return ChanStatus::kClosed;
    }
    Wakers wakers(this, stops);
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    auto st = WaitLocked(recv_cv_, lock, stops, deadline,
                         [&] { return !slots_.empty() || closed_; });
    --waiting_receivers_;
    if (!slots_.empty()) {
      out = TakeFront();
      return ChanStatus::kOk;
    }
    if (st != ChanStatus::kOk) return st;
    return ChanStatus::kClosed;
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (slots_.empty()) return std::nullopt;
    return TakeFront();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    recv_cv_.notify_all();
    put_cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  struct Slot {
    T value;
    bool taken;
  };

  // Wakes the queue's waiters when one of the tokens is stopped. Made before the lock is taken
  // so that a callback that runs at once does not meet a held lock.
  struct Waker {
    Chan* chan;
    void operator()() const {
      std::lock_guard lock(chan->mu_);
      chan->recv_cv_.notify_all();
      chan->put_cv_.notify_all();
    }
  };
  struct Wakers {
    std::vector<std::unique_ptr<std::stop_callback<Waker>>> callbacks;
    Wakers(Chan* chan, std::initializer_list<std::stop_token> stops) {
      for (const auto& t : stops)
        if (t.stop_possible()) callbacks.push_back(std::make_unique<std::stop_callback<Waker>>(t, Waker{chan}));
    }
  };

  T TakeFront() {
    auto slot = slots_.front();
    slots_.pop_front();
    slot->taken = true;
    if (waiting_putters_ > 0) put_cv_.notify_all();  // a giver waits for room or for its value
    return std::move(slot->value);
  }

  template <class Pred>
  ChanStatus WaitLocked(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::initializer_list<std::stop_token> stops, Deadline deadline,
                        Pred ready) {
    auto stopped = [&] {
      for (const auto& t : stops)
        if (t.stop_requested()) return true;
      return false;
    };
    for (;;) {
      if (ready()) return ChanStatus::kOk;
      if (stopped()) return ChanStatus::kStopped;
      if (deadline) {
        if (cv.wait_until(lock, *deadline) == std::cv_status::timeout && !ready() && !stopped())
          return ChanStatus::kTimeout;
      } else {
        cv.wait(lock);
      }
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Receivers wait on recv_cv_, givers on put_cv_. A new value wakes one receiver: every woken
  // receiver takes a value if one is there, so waking them all would only make them queue for
  // the lock and most of them sleep again.
  std::condition_variable recv_cv_;
  std::condition_variable put_cv_;
  std::deque<std::shared_ptr<Slot>> slots_;
  std::size_t waiting_receivers_ = 0;
  std::size_t waiting_putters_ = 0;
  bool closed_ = false;
};

// Waits until one of the tokens is stopped or the deadline passes; true when stopped.
bool SleepFor(std::chrono::nanoseconds d, std::initializer_list<std::stop_token> stops);

// A cancellation scope: its token stops when Cancel() is called or when the parent's does.
class CancelScope {
 public:
  CancelScope() = default;
  explicit CancelScope(std::stop_token parent) { Link(parent); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  std::stop_token Token() const { return source_.get_token(); }
  void Cancel() { source_.request_stop(); }
  bool Canceled() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source source;
    void operator()() const { std::stop_source(source).request_stop(); }
  };
  void Link(std::stop_token parent) {
    link_ = std::make_unique<std::stop_callback<Forward>>(parent, Forward{source_});
  }
  std::stop_source source_;
  std::unique_ptr<std::stop_callback<Forward>> link_;
};

}  // namespace hx::orchestrator
