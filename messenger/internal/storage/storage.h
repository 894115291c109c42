// messenger/internal/storage/storage.h: the storage service that joins the network reader and
// the event writer chain behind one interface, with the health of each.
//
// Health flags are atomics written by the health-check task and read by request handlers
// without a lock; everything else is immutable after construction, so a StorageService may be
// used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "messenger/internal/storage/network/network.h"
#include "pkg/errors/error.h"
#include "proto/pb/event.pb.h"

namespace hx::messenger::storage {

enum class ServiceKind { kReader, kWriter };

struct HealthCheckStatus {
  bool status = true;        // true: healthy
  std::string service_name;  // "MongoWriter", "NoopReader", ...
  ServiceKind service = ServiceKind::kWriter;
  std::optional<hx::Error> error;  // absent when healthy
};

// Where checks hand their statuses; may block while the consumer is busy.
using StatusSink = std::function<void(const HealthCheckStatus&)>;
// Where scans hand their network changes; may block while the queue is full.
using NetworkEventSink = std::function<void(const network::Event&)>;

// A periodic tick shared by several waiters: each tick is taken by exactly one of them, the one
// that has been waiting longest, so waiters that come back at once take turns. Thread-safe.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period);
  // Waits for the next tick; false when `stop` was requested first.
  bool Wait(std::stop_token stop);
  // How many callers are in Wait now.
  std::size_t Waiting();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;  // guarded by mu_
  std::set<uint64_t> waiting_;                  // tickets of the callers in Wait, guarded by mu_
  uint64_t tickets_ = 0;                        // guarded by mu_
};

class StorageWriter {
 public:
  virtual ~StorageWriter() = default;
  // Runs this writer's health checks until `stop`: each tick it takes yields one status.
  virtual void HealthCheck(const StatusSink& sink, Ticker& ticks, std::stop_token stop) = 0;
  virtual hx::Status StoreEvent(const event::Event& event) = 0;
};

class StorageReader {
 public:
  virtual ~StorageReader() = default;
  virtual void HealthCheck(const StatusSink& sink, Ticker& ticks, std::stop_token stop) = 0;
  virtual hx::Status InitialScan(network::LiveNetworks& live, const NetworkEventSink& events) = 0;
  virtual std::vector<network::Network> ListNetworks() = 0;
  // Runs a pass at every tick until `stop`; returns the first pass error.
  virtual hx::Status Watch(network::LiveNetworks& live, Ticker& ticks,
                           const NetworkEventSink& events, std::stop_token stop) = 0;
};

class StorageManager {
 public:
  virtual ~StorageManager() = default;
  // Starts the reader's and the writer's checks (each on a thread of its own, sharing `ticks`);
  // every status updates the matching flag and then goes to `sink`. Returns at once; the checks
  // run until `stop`.
  virtual void HealthCheck(StatusSink sink, std::shared_ptr<Ticker> ticks, std::stop_token stop) = 0;
  virtual hx::Status InitialScan(network::LiveNetworks& live, const NetworkEventSink& events) = 0;
  virtual bool IsReaderHealthy() const = 0;
  virtual bool IsWriterHealthy() const = 0;
  virtual std::vector<network::Network> ListNetworks() = 0;
  virtual hx::Status StoreEvent(const event::Event& event) = 0;
  virtual hx::Status Watch(network::LiveNetworks& live, Ticker& ticks,
                           const NetworkEventSink& events, std::stop_token stop) = 0;
};

class StorageService final : public StorageManager {
 public:
  StorageService(std::shared_ptr<StorageReader> reader, std::shared_ptr<StorageWriter> writer);
  ~StorageService() override;

  void HealthCheck(StatusSink sink, std::shared_ptr<Ticker> ticks, std::stop_token stop) override;
  hx::Status InitialScan(network::LiveNetworks& live, const NetworkEventSink& events) override {
    return reader_->InitialScan(live, events);
  }
  bool IsReaderHealthy() const override { return reader_healthy_.load(); }
  bool IsWriterHealthy() const override { return writer_healthy_.load(); }
  std::vector<network::Network> ListNetworks() override { return reader_->ListNetworks(); }
  hx::Status StoreEvent(const event::Event& event) override { return writer_->StoreEvent(event); }
  hx::Status Watch(network::LiveNetworks& live, Ticker& ticks, const NetworkEventSink& events,
                   std::stop_token stop) override {
    return reader_->Watch(live, ticks, events, stop);
  }

 private:
  std::shared_ptr<StorageReader> reader_;
  std::shared_ptr<StorageWriter> writer_;
  std::mutex mu_;  // orders flag updates with the hand-over of their statuses
  std::atomic<bool> reader_healthy_{true};
  std::atomic<bool> writer_healthy_{true};
  std::vector<std::jthread> checks_;
};

std::shared_ptr<StorageManager> NewStorageService(std::shared_ptr<StorageReader> reader,
                                                  std::shared_ptr<StorageWriter> writer);

}  // namespace hx::messenger::storage
