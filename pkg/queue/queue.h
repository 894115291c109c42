// pkg/queue/queue.h: a bounded first-in first-out queue for many producers and many consumers.
//
//   hx::Queue<Item> q(10000);
//   producer:  q.Send(item, stop);          // waits while full
//              q.SendAll(items, stop);      // a batch, one lock per stretch of room
//   consumer:  while (auto item = q.Receive(stop)) Handle(*item);
//              // ends with kClosed once closed and drained, kCanceled when stopped
//   owner:     q.Close();                    // consumers drain what is left, then see kClosed
//
// A closed queue absorbs what is sent to it: Send returns ok and drops the item, so producers
// need no special case for a queue that was closed under them. A capacity of 0 is taken as 1.
//
// Thread-safety: every operation may be called concurrently from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace hx {

// TryReceive's answer when the queue is open but holds nothing.
inline const std::error_code kQueueEmpty = Sentinel("queue empty");

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits until the item fits, then queues it. Returns ok when queued and when the queue is
  // (or becomes, while waiting) closed, in which case the item is dropped; kCanceled when `stop`
  // is triggered first (the item is not queued).
  Status Send(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (auto room = WaitForRoomLocked(lock, stop); !room) return room;
    if (closed_) return {};
    PushLocked(lock, std::move(item));
    return {};
  }

  // Send of every item of `items`, in order, taking the lock once for as many as there is room
  // for and waiting like Send when the queue is full: the queue never holds more than its
  // capacity, and a batch costs one lock and at most one wake-up per stretch of room instead of
  // one per item. Returns ok when all were queued or absorbed by a closed queue; kCanceled when
  // `stop` is triggered first (the items before the one that waited stay queued, the rest not).
  Status SendAll(std::span<const T> items, std::stop_token stop = {}) {
    size_t next = 0;
    std::unique_lock lock(mu_);
    while (next < items.size()) {
      if (auto room = WaitForRoomLocked(lock, stop); !room) return room;
      if (closed_) return {};
      const bool was_empty = items_.empty();
      const size_t n = std::min(items.size() - next, capacity_ - items_.size());
      for (size_t end = next + n; next < end; ++next) items_.push_back(items[next]);
      if (was_empty && waiting_receivers_ > 0) {
        lock.unlock();
        not_empty_.notify_one();
        lock.lock();
      }
    }
    return {};
  }

  // Queues the item when there is room now. Returns ok when queued or absorbed by a closed
  // queue; kLimitReached when full (the item is dropped).
  Status TrySend(T item) {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    if (items_.size() >= capacity_) return Fail(kLimitReached, "queue full");
    PushLocked(lock, std::move(item));
    return {};
  }

  // Waits for the next item. Returns it; kClosed once the queue is closed and empty; kCanceled
  // when `stop` is triggered first.
  Result<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (auto waited = WaitForItemLocked(lock, stop); !waited) return Fail(waited.error());
    return PopLocked(lock);
  }

  // Waits for at least one item, then moves up to `max` waiting items to the end of `out` under
  // one lock (one lock and at most one wake-up per burst instead of per item). Errors as Receive.
  Status ReceiveSome(std::vector<T>& out, size_t max, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (auto waited = WaitForItemLocked(lock, stop); !waited) return Fail(waited.error());
    if (items_.empty()) return Fail(kClosed, "queue closed");
    for (size_t n = std::max<size_t>(max, 1); n > 0 && !items_.empty(); --n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    AfterPopLocked(lock);
    return {};
  }

  // The next item if there is one now; kClosed once closed and empty; kQueueEmpty otherwise.
  Result<T> TryReceive() {
    std::unique_lock lock(mu_);
    if (!closed_ && items_.empty()) return Fail(kQueueEmpty, "queue empty");
    return PopLocked(lock);
  }

  // Closes the queue: waiting senders return (their items dropped), receivers get what is left
  // and then kClosed. Closing again does nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const noexcept { return capacity_; }

 private:
  Result<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return Fail(kClosed, "queue closed");
    T item = std::move(items_.front());
    items_.pop_front();
    AfterPopLocked(lock);
    return item;
  }

#if defined(_WIN32)
  // How often a wait that can be stopped looks at its stop token (Windows only, see WaitLocked).
  static constexpr std::chrono::milliseconds kStopPoll{20};
#endif

  // Waits on `cv` until `ready` holds; false when `stop` is triggered first (`ready` is looked at
  // before `stop`, so an item or room that is there wins over a stop).
  //
  // On Windows the standard stop-token wait cannot be used: it registers a std::stop_callback,
  // and when a stop request runs that callback on another thread while the wait is ending, the
  // callback's destructor waits for it on a std::binary_semaphore. Without futexes, the C++
  // runtime builds that semaphore on a shared condition variable that it notifies without its
  // mutex, so the release can come between the waiter's last look and its sleep: the waiting
  // thread then sleeps for good, holding the queue's lock, and every other caller blocks behind
  // it. There a wait that can be stopped uses no stop callback and looks at its token every
  // kStopPoll instead (a stop is seen at most that late; items, room and Close wake at once).
  template <class Ready>
  static bool WaitLocked(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         const std::stop_token& stop, Ready ready) {
#if defined(_WIN32)
    if (!stop.stop_possible()) {
      cv.wait(lock, ready);
      return true;
    }
    while (!ready()) {
      if (stop.stop_requested()) return false;
      cv.wait_for(lock, kStopPoll);
    }
    return true;
#else
    return cv.wait(lock, stop, std::move(ready));
#endif
  }

  // Waits until there is room or the queue is closed; kCanceled when `stop` comes first.
  Status WaitForRoomLocked(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
    if (stop.stop_requested()) return Fail(kCanceled, "send canceled");
    if (closed_ || items_.size() < capacity_) return {};
    ++waiting_senders_;
    bool ok =
        WaitLocked(not_full_, lock, stop, [&] { return closed_ || items_.size() < capacity_; });
    --waiting_senders_;
    if (!ok) return Fail(kCanceled, "send canceled");
    return {};
  }

  // Waits until an item waits or the queue is closed; kCanceled (lock released) when `stop`
  // comes first.
  Status WaitForItemLocked(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
    if (stop.stop_requested()) return Fail(kCanceled, "receive canceled");
    if (closed_ || !items_.empty()) return {};
    ++waiting_receivers_;
    bool ok = WaitLocked(not_empty_, lock, stop, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    if (ok) return {};
    PassWakeUpOn(lock);
    return Fail(kCanceled, "receive canceled");
  }

  // Waiting senders are woken together once half the room is free, not one wake-up per item:
  // with many producers and few consumers a wake-up per item costs more than the items. A
  // receiver that leaves items behind wakes the next waiting receiver.
  void AfterPopLocked(std::unique_lock<std::mutex>& lock) {
    const bool wake_senders = waiting_senders_ > 0 && items_.size() <= capacity_ / 2;
    const bool wake_receiver = waiting_receivers_ > 0 && !items_.empty();
    lock.unlock();
    if (wake_senders) not_full_.notify_all();
    if (wake_receiver) not_empty_.notify_one();
  }

  // A receiver that gives up may have been the one woken for the items waiting: hand that
  // wake-up on, so no item is left with receivers asleep.
  void PassWakeUpOn(std::unique_lock<std::mutex>& lock) {
    const bool wake = waiting_receivers_ > 0 && !items_.empty();
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  // Only the item that ends an empty spell wakes a receiver; the receiver woken takes what has
  // come meanwhile or wakes the next one. A producer feeding fast consumers thus pays one
  // wake-up per burst, not one per item.
  void PushLocked(std::unique_lock<std::mutex>& lock, T item) {
    const bool was_empty = items_.empty();
    items_.push_back(std::move(item));
    const bool wake = was_empty && waiting_receivers_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;           // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  size_t waiting_senders_ = 0;    // guarded by mu_
  size_t waiting_receivers_ = 0;  // guarded by mu_
};

}  // namespace hx
