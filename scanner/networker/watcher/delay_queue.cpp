/*
 * Keeps waiting functions in a map sorted by due time, from which one thread takes the earliest,
 * releases the lock and runs it. Schedule wakes that thread, so a new entry can shorten the wait
 * in progress.
 */
#include "scanner/networker/watcher/delay_queue.h"

namespace hx::scanner::watcher {

DelayQueue::DelayQueue() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

// thread_ is the last member, so it is joined first, while the mutex and the map still exist.
DelayQueue::~DelayQueue() {
  thread_.request_stop();
  cv_.notify_all();
}

void DelayQueue::Schedule(const hx::Context& ctx, std::chrono::milliseconds delay,
                          std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    entries_.emplace(Clock::now() + delay, Entry{ctx, std::move(fn)});
  }
  cv_.notify_all();
}

void DelayQueue::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lock, stop, [&] { return !entries_.empty(); });
      continue;
    }
    auto due = entries_.begin()->first;
    if (Clock::now() < due) {
      // Wakes early only for a stop or for an entry due sooner than the one waited for.
      cv_.wait_until(lock, stop, due, [&] { return entries_.begin()->first < due; });
      continue;
    }
    Entry e = std::move(entries_.begin()->second);
    entries_.erase(entries_.begin());
    // Unlocked while fn runs, because fn may call Schedule, which takes mu_.
    lock.unlock();
    if (!e.ctx.Done()) e.fn();
    lock.lock();
  }
}

}  // namespace hx::scanner::watcher
