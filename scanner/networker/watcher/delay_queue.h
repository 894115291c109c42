// scanner/networker/watcher/delay_queue.h: runs functions after a delay on one thread of its own.
//
// The watchers confirm a disappearance some seconds after they notice it; each confirmation is
// one entry here instead of one sleeping thread. Entries run in due order; an entry whose
// context has ended when it is due is dropped. Destroying the queue drops what is still waiting
// and waits for the entry in hand.
//
// Thread-safety: Schedule may be called from any thread, entries included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/context/context.h"

namespace hx::scanner::watcher {

class DelayQueue {
 public:
  DelayQueue();
  ~DelayQueue();
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  void Schedule(const hx::Context& ctx, std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    hx::Context ctx;
    std::function<void()> fn;
  };
  void Loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, Entry> entries_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace hx::scanner::watcher
