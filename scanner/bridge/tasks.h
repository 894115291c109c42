// scanner/bridge/tasks.h: the background tasks a bridge object owns.
//
// Each task runs on its own thread with a context derived from the one it was started for, so
// it ends with that context; destroying the owner cancels what is left and joins every thread.
// Start() may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/context/context.h"

namespace hx::scanner::bridge {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& c : contexts_) c.Cancel();
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  // Runs `body` with a child of `parent` on a new thread.
  void Start(const hx::Context& parent, std::function<void(const hx::Context&)> body) {
    hx::Context ctx = hx::Context::WithCancel(parent);
    std::lock_guard lock(mu_);
    contexts_.push_back(ctx);
    threads_.emplace_back([ctx, body = std::move(body)] { body(ctx); });
  }

 private:
  std::mutex mu_;  // guards both lists
  std::vector<hx::Context> contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace hx::scanner::bridge
