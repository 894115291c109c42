/*
 * Counts events in two stages: timestamps gather in a buffer, then a processing step drops expired
 * slots and folds the buffer into per-slot counts. The total changes together with the slots, so
 * Count needs no walk over them.
 */
#include "pkg/window/window.h"

#include <algorithm>
#include <condition_variable>

namespace hx::window {

Window::Window(std::chrono::nanoseconds window_size, Clock clock)
    : window_size_(window_size),
      slot_ns_(std::max<std::int64_t>(1, window_size.count() / kSlots)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  buffer_.reserve(kBufferSize);
}

void Window::Add() {
  {
    std::lock_guard lock(buffer_mu_);
    // The clock is read under the lock so that buffered times stay in order; ProcessLocked relies
    // on that when it sets newest and appends slots.
    buffer_.push_back(clock_());
    if (buffer_.size() >= kBufferSize) ProcessLocked();
  }
  lifetime_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Window::Count() const {
  std::lock_guard lock(window_mu_);
  return total_;
}

std::size_t Window::SlotCount() const {
  std::lock_guard lock(window_mu_);
  return slots_.size();
}

void Window::Process() {
  std::lock_guard lock(buffer_mu_);
  ProcessLocked();
}

void Window::ProcessLocked() {
  const TimePoint cutoff = clock_() - window_size_;
  std::lock_guard lock(window_mu_);
  while (!slots_.empty() && slots_.front().newest <= cutoff) {
    total_ -= slots_.front().count;
    slots_.pop_front();
  }
  for (const TimePoint& t : buffer_) {
    if (t <= cutoff) continue;
    const std::int64_t index = t.time_since_epoch().count() / slot_ns_;
    if (!slots_.empty() && slots_.back().index == index) {
      slots_.back().newest = t;
      ++slots_.back().count;
    } else {
      slots_.push_back(Slot{index, t, t, 1});
    }
    ++total_;
  }
  buffer_.clear();
}

void Window::StartProcessing(std::stop_token stop, std::chrono::nanoseconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // The predicate is always false, so the wait returns false on the deadline and on a stop
    // request alike; the next test tells them apart.
    if (cv.wait_until(lock, stop, next, [] { return false; })) break;
    if (stop.stop_requested()) break;
    Process();
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    // After a slow step the missed ticks are skipped instead of being run back to back.
    if (next < now) next = now + interval;
  }
}

}  // namespace hx::window
