// pkg/window/window.h: counts events over a sliding window and over the counter's lifetime.
//
// Add() records one event now: it appends the time to a small buffer (4096 times). Process()
// moves the buffered times into the window and drops what has aged past the window size; it runs
// on a ticker (StartProcessing) and whenever the buffer fills. Count() reads the window as the
// last processing step left it: buffered events are not counted yet, expired ones still are
// until the next step. LifetimeCount() counts every event ever added.
//
// Memory stays bounded whatever the event rate: the window keeps counts per time slot (the
// window size divided into kSlots slots) instead of one entry per event. Each slot remembers the
// oldest and newest time it holds and is dropped once its newest time is at or before the
// cut-off (now - window size), so an event exactly one window old is gone after the step and a
// slot whose times all lie after the cut-off is counted whole. A slot that straddles the cut-off
// is kept whole until the next step finds it expired: the count may run ahead by at most one
// slot's worth (window size / kSlots) of events.
//
// Thread-safety: every method may be called from any thread. The buffer and the slots have a
// mutex each (buffer first, never the other way round); Count() takes only the slots' mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace hx::window {

// The clock a window reads; it must never go backwards. Tests pass a manual one.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Window {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr std::int64_t kSlots = 1024;

  explicit Window(std::chrono::nanoseconds window_size, Clock clock = {});
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Records one event at the current time.
  void Add();
  // Events in the window as of the last processing step.
  std::uint64_t Count() const;
  // Every event ever added.
  std::uint64_t LifetimeCount() const { return lifetime_.load(std::memory_order_relaxed); }
  // One processing step: drop expired events, move the buffered ones in.
  void Process();
  // Runs a processing step every `interval` until `stop` is requested. Blocks; run it on a
  // thread of its own.
  void StartProcessing(std::stop_token stop, std::chrono::nanoseconds interval);

  std::chrono::nanoseconds WindowSize() const { return window_size_; }
  // Number of time slots held now (at most about kSlots + 1 after a processing step); for
  // diagnostics and tests.
  std::size_t SlotCount() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Slot {
    std::int64_t index;
    TimePoint oldest;
    TimePoint newest;
    std::uint64_t count;
  };
  void ProcessLocked();  // REQUIRES: buffer_mu_ held.

  const std::chrono::nanoseconds window_size_;
  const std::int64_t slot_ns_;
  Clock clock_;
  std::atomic<std::uint64_t> lifetime_{0};

  std::mutex buffer_mu_;
  std::vector<TimePoint> buffer_;  // guarded by buffer_mu_

  mutable std::mutex window_mu_;
  std::deque<Slot> slots_;  // guarded by window_mu_, oldest first
  std::uint64_t total_ = 0; // guarded by window_mu_: sum of the slots' counts
};

}  // namespace hx::window
