#include "scanner/networker/notifier/notifier.h"

#include "pkg/duration/duration.h"

namespace hx::scanner::networker::notifier {
namespace {

using namespace std::chrono_literals;

// The next tick of a ticker started at `start` with period `period`, strictly after `now`: ticks
// that fell due while the worker was busy are not made up.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::nanoseconds period,
                                               std::chrono::steady_clock::time_point now) {
  const auto elapsed = now - start;
  const auto n = elapsed / period + 1;
  return start + n * period;
}

}  // namespace

Notifier::Notifier(Options o)
    : consumers_(o.consumers > 0 ? o.consumers : 5),
      bufferSize_(o.bufferSize > 0 ? o.bufferSize : 5000),
      flushInterval_(o.flushInterval > 0ns ? o.flushInterval : std::chrono::nanoseconds(500ms)),
      report_(std::move(o.report)),
      logger_(o.logger ? *o.logger : hx::log::Default()) {}

Notifier::~Notifier() { Close(); }

std::shared_ptr<Notifier> NewNotifier(Options options) {
  return std::make_shared<Notifier>(std::move(options));
}

void Notifier::SpawnConsumers(const hx::Context& ctx, std::shared_ptr<BatchQueue> batches,
                              std::shared_ptr<ItemQueue> items) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < consumers_; ++i) {
    workers_.emplace_back([this, i, ctx, batches, items] { Work(i, ctx, batches, items); });
  }
}

void Notifier::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

void Notifier::Work(int id, const hx::Context& ctx, const std::shared_ptr<BatchQueue>& batches,
                    const std::shared_ptr<ItemQueue>& items) {
  const hx::log::Logger log =
      logger_.With({{"notifier-worker-id", id},
                    {"capacity", bufferSize_},
                    {"flush-interval", hx::FormatDuration(flushInterval_)}});
  Batch buffer;
  buffer.reserve(static_cast<std::size_t>(bufferSize_));

  auto flush = [&] {
    if (buffer.empty()) return;
    // The batch takes the buffer's items over; the buffer gets fresh storage of the same size.
    Batch batch;
    batch.swap(buffer);
    buffer.reserve(static_cast<std::size_t>(bufferSize_));
    if (auto st = batches->Add(hx::Context::Background(), std::move(batch)); !st) {
      if (report_) report_->AddNotifierError();
      log.Error("Failed to push notification buffer to queue", {{"error", st.error()}});
    }
    buffer.clear();
  };
  auto handle = [&](ItemRef item) {
    if (!item) return;
    if (report_) report_->AddItem(*item);
    buffer.push_back(std::move(item));
    if (buffer.size() >= static_cast<std::size_t>(bufferSize_)) {
      log.Debug("Buffer full, flushing items");
      flush();
    }
  };

  // The flush timer: one deadline context per period, cancelled with the run or at the tick.
  const auto start = std::chrono::steady_clock::now();
  auto tick = hx::Context::WithDeadline(ctx, start + flushInterval_);
  // Items are taken in bursts of what is already waiting: one lock and one wake-up per burst.
  std::vector<ItemRef> burst;
  burst.reserve(static_cast<std::size_t>(bufferSize_));
  for (;;) {
    burst.clear();
    auto got = items->ReceiveSome(burst, static_cast<std::size_t>(bufferSize_), tick.Token());
    if (got) {
      for (auto& item : burst) handle(std::move(item));
      continue;
    }
    if (hx::is(got.error(), hx::kClosed)) {  // the item queue has ended
      flush();
      return;
    }
    if (ctx.Done()) {  // the run was cancelled: take what is waiting, flush, end
      for (;;) {
        auto waiting = items->TryReceive();
        if (!waiting) break;
        handle(std::move(*waiting));
      }
      flush();
      return;
    }
    // A tick.
    flush();
    tick = hx::Context::WithDeadline(
        ctx, NextTick(start, flushInterval_, std::chrono::steady_clock::now()));
  }
}

}  // namespace hx::scanner::networker::notifier
