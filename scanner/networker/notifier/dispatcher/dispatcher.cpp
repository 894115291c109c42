#include "scanner/networker/notifier/dispatcher/dispatcher.h"

#include "pkg/context/context.h"

namespace hx::scanner::networker::notifier {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::nanoseconds kDefaultRetryInterval = 10s;

hx::log::Logger LoggerOf(const DispatcherOptions& o) {
  return o.logger ? *o.logger : hx::log::Default();
}

std::chrono::nanoseconds RetryIntervalOf(const DispatcherOptions& o) {
  if (o.retryInterval > 0ns) return o.retryInterval;
  LoggerOf(o).Warn("[Dispatcher] non-positive RetryInterval, using default",
                   {{"default", kDefaultRetryInterval}});
  return kDefaultRetryInterval;
}

}  // namespace

EventDispatcher::EventDispatcher(DispatcherOptions o)
    : retryInterval_(RetryIntervalOf(o)),
      retries_(o.retries),
      report_(std::move(o.report)),
      logger_(LoggerOf(o)),
      maxInFlight_(o.maxInFlight > 0 ? o.maxInFlight : kDefaultMaxInFlight),
      life_(hx::Context::WithCancel(hx::Context::Background())) {}

EventDispatcher::~EventDispatcher() { Close(); }

std::shared_ptr<EventDispatcher> New(DispatcherOptions options) {
  return std::make_shared<EventDispatcher>(std::move(options));
}

void EventDispatcher::AddSubscriber(std::shared_ptr<Delivery> delivery) {
  std::unique_lock lock(subscribersMu_);
  subscribers_.push_back(std::move(delivery));
}

int EventDispatcher::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

void EventDispatcher::ReapLocked(std::unique_lock<std::mutex>&) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();  // it has returned already
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

hx::Status EventDispatcher::Dispatch(const hx::Context& ctx, const event::Event& ev) {
  return Dispatch(ctx, std::make_shared<const event::Event>(ev));
}

hx::Status EventDispatcher::Dispatch(const hx::Context& ctx,
                                     std::shared_ptr<const event::Event> shared) {
  const event::Event& ev = *shared;
  logger_.Debug("New event received for dispatching", {{"num-items", ev.items_size()}});
  std::vector<std::shared_ptr<Delivery>> subscribers;
  {
    std::shared_lock lock(subscribersMu_);
    subscribers = subscribers_;
  }
  if (subscribers.empty()) return {};

  // The deliveries end with the dispatcher and with the caller's context.
  std::stop_source stop;
  std::stop_callback onCaller(ctx.Token(), [&stop] { stop.request_stop(); });
  std::stop_callback onClose(life_.Token(), [&stop] { stop.request_stop(); });

  for (const auto& subscriber : subscribers) {
    std::unique_lock lock(mu_);
    ReapLocked(lock);
    const bool free = hx::WaitUntil(slotFreed_, lock, stop.get_token(),
                                    [&] { return inFlight_ < maxInFlight_; });
    if (life_.Done()) {
      logger_.Debug("[Dispatcher] dispatcher closed, dropping event",
                    {{"num-items", ev.items_size()}});
      return {};
    }
    if (!free || ctx.Done()) return ctx.Err();
    ++inFlight_;
    // A delivery runs on a context that ends with the dispatcher or the caller's context.
    hx::Context deliveryCtx = hx::Context::WithCancel(life_);
    auto& task = tasks_.emplace_back();
    auto it = std::prev(tasks_.end());
    task.thread = std::thread([this, subscriber, deliveryCtx, caller = ctx, shared, it] {
      {
        std::stop_callback onCaller(caller.Token(), [&] { deliveryCtx.Cancel(caller.Cause()); });
        Deliver(subscriber, deliveryCtx, *shared);
      }
      deliveryCtx.Cancel();
      std::lock_guard done(mu_);
      --inFlight_;
      it->done = true;
      slotFreed_.notify_all();
    });
  }
  return {};
}

void EventDispatcher::Deliver(const std::shared_ptr<Delivery>& subscriber, const hx::Context& ctx,
                              const event::Event& ev) {
  // The ticker: ticks at start + k * interval; one pending tick is kept, later ones dropped.
  const auto start = std::chrono::steady_clock::now();
  auto nextTick = start + retryInterval_;
  std::int64_t n = retries_;
  for (;;) {
    auto st = subscriber->Deliver(ctx, ev);
    if (st) return;
    if (!hx::is(st.error(), hx::kCanceled)) {
      logger_.Error("[Dispatcher] failed to deliver to one of the receivers",
                    {{"error", st.error()}});
      if (report_) report_->AddNotifierError();
    }
    if (n - 1 <= 0) {
      logger_.Error("[Dispatcher] not able to deliver message, canceling delivery");
      return;
    }
    logger_.Debug("[Dispatcher] waiting for retrying delivery", {{"attempts-left", n - 1}});
    const auto now = std::chrono::steady_clock::now();
    if (nextTick > now && !hx::SleepFor(ctx.Token(), nextTick - now)) {
      logger_.Debug("[Dispatcher] stop retrying delivery to subscriber due to context cancellation");
      return;
    }
    if (ctx.Done()) {
      logger_.Debug("[Dispatcher] stop retrying delivery to subscriber due to context cancellation");
      return;
    }
    // The tick is taken; the next one is the first due after now.
    const auto taken = std::chrono::steady_clock::now();
    nextTick = start + ((taken - start) / retryInterval_ + 1) * retryInterval_;
    --n;
  }
}

void EventDispatcher::Close() {
  life_.Cancel();
  std::list<Task> tasks;
  {
    std::unique_lock lock(mu_);
    // Wait for the tasks to finish their bookkeeping (they take mu_ last).
    slotFreed_.wait(lock, [&] { return inFlight_ == 0; });
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace hx::scanner::networker::notifier
