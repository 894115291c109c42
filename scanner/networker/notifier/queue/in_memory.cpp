#include "scanner/networker/notifier/queue/in_memory.h"

#include "proto/pb/plain_json.h"
#include "scanner/networker/notifier/dispatcher/dispatcher.h"

namespace hx::scanner::networker::notifier {
namespace {

// The batch as a JSON array of plain items, for the debug record.
std::string ItemsText(const Batch& batch) {
  std::string out = "[";
  for (const auto& item : batch) {
    if (out.size() > 1) out += ',';
    out += item ? hx::pb::PlainJsonText(*item) : "null";
  }
  out += ']';
  return out;
}

}  // namespace

InMemory::InMemory(std::string networkId, std::size_t capacity,
                   std::optional<hx::log::Logger> logger)
    : networkId_(std::move(networkId)),
      logger_(logger ? *logger : hx::log::Default()),
      items_(capacity) {}

std::shared_ptr<InMemory> NewInMemory(std::string networkId, std::size_t capacity) {
  return std::make_shared<InMemory>(std::move(networkId), capacity);
}

hx::Status InMemory::Add(const hx::Context& ctx, Batch batch) {
  if (ctx.Done()) return {};
  if (logger_.Enabled(hx::log::Level::kDebug)) {
    logger_.Debug("Adding items", {{"num-items", batch.size()}, {"items", ItemsText(batch)}});
  }
  if (items_.Closed()) {
    logger_.Debug("Add called on closed queue, dropping items", {{"num-items", batch.size()}});
    return {};
  }
  // A queue closed while this waits absorbs the batch.
  if (auto st = items_.Send(std::move(batch), ctx.Token()); !st) {
    return hx::Fail(hx::wrap(st.error(), "add batch"));
  }
  return {};
}

hx::Status InMemory::Consume(const hx::Context&, Dispatcher& dispatcher) {
  for (;;) {
    auto batch = items_.Receive();
    if (!batch) return {};  // closed and drained
    auto ev = std::make_shared<event::Event>();
    ev->set_network_id(networkId_);
    ev->mutable_items()->Reserve(static_cast<int>(batch->size()));
    for (auto& item : *batch) {
      if (!item) continue;
      // An item nobody else holds any more is moved into the event, not copied.
      if (item.use_count() == 1) {
        ev->add_items()->Swap(item.get());
      } else {
        *ev->add_items() = *item;
      }
    }
    batch->clear();
    // The networker's dispatcher takes the event without copying it.
    if (auto* own = dynamic_cast<EventDispatcher*>(&dispatcher)) {
      if (auto st = own->Dispatch(hx::Context::Background(), std::move(ev)); !st) return st;
      continue;
    }
    if (auto st = dispatcher.Dispatch(hx::Context::Background(), *ev); !st) return st;
  }
}

hx::Status InMemory::Close() {
  items_.Close();
  return {};
}

}  // namespace hx::scanner::networker::notifier
