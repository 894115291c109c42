// messenger/internal/storage/writer/mongo_writer.h: stores chunks as background jobs in the
// tenant's database, for networks the reader currently knows.
#pragma once

#include <chrono>

#include "messenger/internal/storage/storage.h"
#include "pkg/mongo/client.h"

namespace hx::messenger::writer {

// Inserts the job of `chunk` into the tenant's background_event_api_queue within `limit`.
hx::Status SaveEvent(const hx::mongo::Client& client, const std::string& tenant,
                     const event::Event& chunk, std::chrono::milliseconds limit);

// Creates the external items index on the tenant's external_items collection.
hx::Status EnsureExternalItemsIndex(const hx::mongo::Client& client, const std::string& tenant);

class MongoWriter final : public storage::StorageWriter {
 public:
  MongoWriter(hx::mongo::Client client, const network::LiveNetworks* live,
              std::chrono::milliseconds limit);
  void HealthCheck(const storage::StatusSink& sink, storage::Ticker& ticks,
                   std::stop_token stop) override;
  hx::Status StoreEvent(const event::Event& event) override;

 private:
  hx::mongo::Client client_;
  const network::LiveNetworks* live_;
  std::chrono::milliseconds limit_;
};

}  // namespace hx::messenger::writer
