/*
 * Worker threads take jobs from a bounded queue that Submit fills, and run each one under a
 * catch-all handler. A single context, derived from the caller's, governs both ends of the queue,
 * so its end releases waiting submitters and idle workers alike. Threads start last in the
 * constructor, once the members they use exist.
 */
#include "pkg/pool/pool.h"

#include <algorithm>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "pkg/log/stack.h"

namespace hx {

Pool::Pool(const Context& ctx, log::Logger logger, uint32_t workers)
    : workers_(std::max<uint32_t>(workers, 1)),
      ctx_(Context::WithCancel(ctx)),
      logger_(std::move(logger)),
      queue_(size_t{workers_} * 2) {
  threads_.reserve(workers_);
  for (uint32_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { Work(); });
  logger_.Info("worker pool spawned successfully and ready to use", {{"workers", workers_}});
}

Pool::~Pool() {
  // Must come before the join, or workers waiting on an empty queue would never return.
  ctx_.Cancel();
  threads_.clear();  // joins
}

void Pool::Submit(Job job) {
  if (queue_.Send(std::move(job), ctx_.Token())) {
    logger_.Debug("new job submitted");
  } else {
    logger_.Debug("job submission skipped, pool is shutting down");
  }
}

void Pool::Work() {
  for (;;) {
    auto job = queue_.Receive(ctx_.Token());
    if (!job) {
      logger_.Debug("exiting worker from pool due to context ending");
      return;
    }
    logger_.Debug("job retrieved for processing");
    RunJob(*job);
  }
}

void Pool::RunJob(Job& job) {
  try {
    job();
  } catch (...) {
    // Once the context has ended, a job's exception is swallowed without a record.
    if (ctx_.Done()) return;
    logger_.Error("Recovered from panic while running worker job",
                  {{"panic", log::DescribeException(std::current_exception())},
                   {"stack", log::StackTrace()}});
  }
}

std::unique_ptr<Pool> NewPool(const Context& ctx, log::Logger logger, uint32_t workers) {
  return std::make_unique<Pool>(ctx, std::move(logger), workers);
}

void LimitAllocatorArenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  // The count may be 0 when unknown; the maximum below then gives 8.
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  ::mallopt(M_ARENA_MAX, std::max(8, processors));
#endif
}

}  // namespace hx
