// messenger/internal/storage/writer/writer.h: the event writer chain.
//
// The chain built at start is ChunkWriter -> RetryWriter -> base writer, where the base writer is
// MongoWriter ("mongodb"), StdOuWriter ("stdout") or NoopWriter (anything else). Writers keep no
// state between events, so StoreEvent may run on several pool workers at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

#include "messenger/internal/storage/storage.h"

namespace hx::messenger::writer {

using storage::StatusSink;
using storage::StorageWriter;
using storage::Ticker;

// Stores an event as chunks of at most `chunk_size` items; the first failed chunk ends it.
class ChunkWriter final : public StorageWriter {
 public:
  ChunkWriter(std::shared_ptr<StorageWriter> inner, int64_t chunk_size)
      : inner_(std::move(inner)), chunk_size_(chunk_size > 0 ? chunk_size : 1000) {}
  void HealthCheck(const StatusSink& sink, Ticker& ticks, std::stop_token stop) override {
    inner_->HealthCheck(sink, ticks, stop);
  }
  hx::Status StoreEvent(const event::Event& event) override;

 private:
  std::shared_ptr<StorageWriter> inner_;
  int64_t chunk_size_;
};

// Tries the inner writer up to `attempts` times, pausing after every failed attempt.
class RetryWriter final : public StorageWriter {
 public:
  // `sleep` waits out a pause; tests pass one that does not sleep.
  using Sleep = std::function<void(std::chrono::nanoseconds)>;
  RetryWriter(std::shared_ptr<StorageWriter> inner, int64_t attempts,
              std::chrono::nanoseconds pause, Sleep sleep = nullptr);
  void HealthCheck(const StatusSink& sink, Ticker& ticks, std::stop_token stop) override {
    inner_->HealthCheck(sink, ticks, stop);
  }
  hx::Status StoreEvent(const event::Event& event) override;

 private:
  std::shared_ptr<StorageWriter> inner_;
  int64_t attempts_;
  std::chrono::nanoseconds pause_;
  Sleep sleep_;
};

// Prints the items as JSON lines; stores nothing. Always healthy.
class StdOuWriter final : public StorageWriter {
 public:
  explicit StdOuWriter(std::ostream& out);
  void HealthCheck(const StatusSink& sink, Ticker& ticks, std::stop_token stop) override;
  hx::Status StoreEvent(const event::Event& event) override;

 private:
  std::ostream& out_;
};

class NoopWriter final : public StorageWriter {
 public:
  void HealthCheck(const StatusSink& sink, Ticker& ticks, std::stop_token stop) override;
  hx::Status StoreEvent(const event::Event&) override { return {}; }
};

std::shared_ptr<StorageWriter> NewChunkWriter(std::shared_ptr<StorageWriter> inner,
                                              int64_t chunk_size);
std::shared_ptr<StorageWriter> NewRetryWriter(std::shared_ptr<StorageWriter> inner,
                                              int64_t attempts, std::chrono::nanoseconds pause);
std::shared_ptr<StorageWriter> NewStdOutWriter();
std::shared_ptr<StorageWriter> NewNoopWriter();

}  // namespace hx::messenger::writer
