// pkg/pool/pool.h: a fixed pool of worker threads fed through a bounded job queue.
//
//   auto pool = hx::NewPool(ctx, logger, 150);   // 150 workers, queue of 300 jobs
//   pool->Submit([&] { ScanDirectory(dir); });   // waits while the queue is full
//
// A job reports its own outcome through the state it closes over; the pool tells the submitter
// nothing. A job that throws is caught: while the pool runs, the fault is logged at error
// ("Recovered from panic while running worker job" with "panic" and "stack") and the worker takes
// the next job. The pool runs until `ctx` ends (or the Pool is destroyed): then Submit drops
// every job, the workers end after the job in hand, and jobs still queued never run.
//
// A pool asked for 0 workers gets 1: with none, every Submit would wait until the end.
//
// Thread-safety: Submit may be called from any thread, jobs included (a job that waits for
// another job can deadlock a pool whose workers all wait).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "pkg/queue/queue.h"

namespace hx {

class Pool {
 public:
  using Job = std::function<void()>;

  // Starts `workers` workers (at least one) with a queue of twice as many jobs. Logs at info
  // "worker pool spawned successfully and ready to use" with "workers".
  Pool(const Context& ctx, log::Logger logger, uint32_t workers);
  // Ends the pool's context and waits for the workers (each finishes the job in hand).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits until the job is queued or the pool's context has ended; in the latter case the job
  // is dropped.
  void Submit(Job job);

  uint32_t Workers() const noexcept { return workers_; }
  size_t QueueCapacity() const noexcept { return queue_.Capacity(); }

 private:
  void Work();
  void RunJob(Job& job);

  const uint32_t workers_;
  Context ctx_;
  log::Logger logger_;
  Queue<Job> queue_;
  std::vector<std::jthread> threads_;
};

std::unique_ptr<Pool> NewPool(const Context& ctx, log::Logger logger, uint32_t workers);

// For a program that runs pools of many more workers than processors, called first thing in its
// main: the C library's allocator keeps no more arenas than there are processors (at least 8).
// Left to itself it gives threads arenas of their own up to eight a processor, each holding the
// memory its threads freed: with 150 workers, tens of megabytes more resident. Does nothing where
// MALLOC_ARENA_MAX is set or on another C library.
void LimitAllocatorArenas();

}  // namespace hx
