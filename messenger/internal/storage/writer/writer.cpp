#include "messenger/internal/storage/writer/writer.h"

#include <iostream>
#include <thread>

#include "messenger/internal/logging.h"
#include "proto/pb/plain_json.h"

namespace hx::messenger::writer {

hx::Status ChunkWriter::StoreEvent(const event::Event& event) {
  const int64_t count = event.items_size();
  if (count == 0) {
    logging::Debug("empty items", {});
    return {};
  }
  for (int64_t start = 0; start < count; start += chunk_size_) {
    event::Event chunk;
    chunk.set_network_id(event.network_id());
    const int64_t end = std::min(start + chunk_size_, count);
    chunk.mutable_items()->Reserve(static_cast<int>(end - start));
    for (int64_t i = start; i < end; ++i) *chunk.add_items() = event.items(static_cast<int>(i));
    if (auto stored = inner_->StoreEvent(chunk); !stored) return stored;
  }
  return {};
}

RetryWriter::RetryWriter(std::shared_ptr<StorageWriter> inner, int64_t attempts,
                         std::chrono::nanoseconds pause, Sleep sleep)
    : inner_(std::move(inner)), attempts_(attempts), pause_(pause), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

hx::Status RetryWriter::StoreEvent(const event::Event& event) {
  std::optional<hx::Error> last;
  for (int64_t i = 0; i < attempts_; ++i) {
    auto stored = inner_->StoreEvent(event);
    if (stored) return {};
    logging::Warn("retrying event", {{"retry", i},
                                     {"error", stored.error().message()}});
    last = stored.error();
    sleep_(pause_);
  }
  if (!last) return hx::Fail("max retries reached");
  return hx::Fail(hx::wrap(*last, "max retries reached"));
}

StdOuWriter::StdOuWriter(std::ostream& out) : out_(out) {}

void StdOuWriter::HealthCheck(const StatusSink& sink, Ticker& ticks, std::stop_token stop) {
  // Printing cannot fail in a way that a store would notice: the writer is healthy at start and
  // at every tick it takes.
  storage::HealthCheckStatus healthy{true, "StdOuWriter", storage::ServiceKind::kWriter, {}};
  sink(healthy);
  while (ticks.Wait(stop)) sink(healthy);
}

hx::Status StdOuWriter::StoreEvent(const event::Event& event) {
  std::string text = "event items to be stored\n";
  for (const auto& item : event.items()) text += hx::pb::PlainJsonText(item) + "\n";
  out_ << text << std::flush;
  return {};
}

void NoopWriter::HealthCheck(const StatusSink& sink, Ticker& ticks, std::stop_token stop) {
  while (ticks.Wait(stop)) sink({true, "NoopWriter", storage::ServiceKind::kWriter, {}});
}

std::shared_ptr<StorageWriter> NewChunkWriter(std::shared_ptr<StorageWriter> inner,
                                              int64_t chunk_size) {
  return std::make_shared<ChunkWriter>(std::move(inner), chunk_size);
}
std::shared_ptr<StorageWriter> NewRetryWriter(std::shared_ptr<StorageWriter> inner,
                                              int64_t attempts, std::chrono::nanoseconds pause) {
  return std::make_shared<RetryWriter>(std::move(inner), attempts, pause);
}
std::shared_ptr<StorageWriter> NewStdOutWriter() { return std::make_shared<StdOuWriter>(std::cout); }
std::shared_ptr<StorageWriter> NewNoopWriter() { return std::make_shared<NoopWriter>(); }

}  // namespace hx::messenger::writer
