// pkg/testenv/wait.h: the bounded wait of tests that watch another thread's or process's work.
#pragma once

#include <chrono>
#include <thread>

namespace hx::testenv {

// Polls `pred` every millisecond until it holds (true) or `limit` has passed (false): a bound,
// never a time the test expects the work to take.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace hx::testenv
