// messenger/internal/storage/reader/reader.h: the network folder readers.
//
// A pass reads every tenant's network folders, compares them with the live list (by network id
// only) and applies the difference: created folders are added, deleted ones removed, and folders
// whose sync time stamp grew are replaced; each change also goes out as a network event. The
// scan task is the only writer of the live list.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "messenger/internal/storage/storage.h"

namespace hx::messenger::reader {

struct Differences {
  std::vector<network::Network> created;   // fresh ids not live, in fresh order
  std::vector<network::Network> deleted;   // live ids not fresh, in live order
  std::vector<network::Network> reindex;   // live ids whose fresh sync time stamp is larger
};

Differences CompareNetworks(const std::vector<network::Network>& live,
                            const std::vector<network::Network>& fresh);

// Reads the current network folders of every tenant.
using ReadNetworks = std::function<hx::Result<std::vector<network::Network>>()>;

// One pass: read, compare, apply, emit.
hx::Status Scan(const ReadNetworks& read, network::LiveNetworks& live,
                const storage::NetworkEventSink& events);

// A reader over a ReadNetworks function (the MongoDB reader is one), with a health check made by
// `ping` under the name `name`. Watch returns the first pass error, except kUnavailable and
// kTimeout (the database did not answer), after which it keeps the live list and reads again at
// the next tick.
class PassReader final : public storage::StorageReader {
 public:
  PassReader(std::string name, ReadNetworks read, std::function<hx::Status()> ping,
             network::LiveNetworks* live);
  void HealthCheck(const storage::StatusSink& sink, storage::Ticker& ticks,
                   std::stop_token stop) override;
  hx::Status InitialScan(network::LiveNetworks& live,
                         const storage::NetworkEventSink& events) override;
  std::vector<network::Network> ListNetworks() override;
  hx::Status Watch(network::LiveNetworks& live, storage::Ticker& ticks,
                   const storage::NetworkEventSink& events, std::stop_token stop) override;

 private:
  std::string name_;
  ReadNetworks read_;
  std::function<hx::Status()> ping_;
  network::LiveNetworks* live_;
};

class NoopReader final : public storage::StorageReader {
 public:
  void HealthCheck(const storage::StatusSink& sink, storage::Ticker& ticks,
                   std::stop_token stop) override;
  hx::Status InitialScan(network::LiveNetworks&, const storage::NetworkEventSink&) override {
    return {};
  }
  std::vector<network::Network> ListNetworks() override { return {}; }
  hx::Status Watch(network::LiveNetworks&, storage::Ticker& ticks, const storage::NetworkEventSink&,
                   std::stop_token stop) override;
};

std::shared_ptr<storage::StorageReader> NewNoopReader();

}  // namespace hx::messenger::reader
