#include "messenger/internal/storage/writer/mongo_writer.h"

#include "messenger/internal/logging.h"
#include "messenger/pkg/mongodb/jobs.h"

namespace hx::messenger::writer {

hx::Status SaveEvent(const hx::mongo::Client& client, const std::string& tenant,
                     const event::Event& chunk, std::chrono::milliseconds limit) {
  auto queue = client.collection(mongodb::WithTenant(mongodb::kCloudDb, tenant),
                                 mongodb::kJobQueueCollection);
  hx::mongo::WriteOptions options;
  options.max_time = limit;
  // A completed insert is a stored job even when it finished late: storing it again would only
  // make a duplicate job, so lateness is not a failure here.
  return queue.InsertOne(mongodb::ToJobDocument(chunk), options);
}

hx::Status EnsureExternalItemsIndex(const hx::mongo::Client& client, const std::string& tenant) {
  auto items = client.collection(mongodb::WithTenant(mongodb::kStorageDb, tenant),
                                 mongodb::kExternalItemsCollection);
  hx::mongo::IndexSpec index;
  index.name = mongodb::kExternalItemsIndex;
  index.keys.Append("external.externalid", int32_t{1}).Append("parentpath", int32_t{1});
  return items.CreateIndexes(std::span(&index, 1));
}

MongoWriter::MongoWriter(hx::mongo::Client client, const network::LiveNetworks* live,
                         std::chrono::milliseconds limit)
    : client_(std::move(client)), live_(live), limit_(limit) {}

void MongoWriter::HealthCheck(const storage::StatusSink& sink, storage::Ticker& ticks,
                              std::stop_token stop) {
  while (ticks.Wait(stop)) {
    storage::HealthCheckStatus s{true, "MongoWriter", storage::ServiceKind::kWriter, {}};
    if (auto ok = client_.Ping(std::chrono::seconds(1)); !ok) {
      s.status = false;
      s.error = ok.error();
    }
    sink(s);
  }
}

hx::Status MongoWriter::StoreEvent(const event::Event& event) {
  logging::Debug("received new event", {{"network_id", event.network_id()}});
  if (event.items_size() == 0) {
    logging::Error("empty items", {});
    return hx::Fail(hx::kInvalidArgument, "empty items");
  }
  auto network = live_->Get(event.network_id());
  if (!network) {
    logging::Error("network not found", {});
    return hx::Fail(hx::kNotFound, "network not found");
  }
  if (auto saved = SaveEvent(client_, network->tenant, event, limit_); !saved) {
    logging::Error("failed to save event", {{"error", saved.error().message()}});
    return saved;
  }
  return {};
}

}  // namespace hx::messenger::writer
