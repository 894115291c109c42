#include "messenger/internal/storage/reader/mongo_reader.h"

#include "messenger/internal/storage/reader/network_record.h"
#include "messenger/pkg/mongodb/jobs.h"

namespace hx::messenger::reader {

using hx::mongo::Array;
using hx::mongo::Document;

hx::Result<std::vector<network::Network>> ReadMongoNetworks(const hx::mongo::Client& client,
                                                            std::chrono::milliseconds limit) {
  hx::mongo::FindOptions find;
  find.projection.Append("_id", int32_t{0}).Append("name", int32_t{1});
  find.max_time = limit;
  auto sites = client.collection(mongodb::kSettingsDb, mongodb::kSitesCollection).Find(Document(), find);
  if (!sites) return hx::Fail(sites.error());
  std::vector<std::string> tenants;
  for (const auto& doc : *sites) {
    if (!doc) return hx::Fail(hx::wrap(doc.error(), "read sites"));
    auto name = doc->GetString("name");
    tenants.emplace_back(name ? std::string(*name) : std::string());
  }

  std::vector<network::Network> out;
  for (const auto& tenant : tenants) {
    Array pipeline;
    pipeline.Append(Document().Append(
        "$match", Document().Append("type", int32_t{0}).Append("realtimeindexing", "1")));
    pipeline.Append(Document().Append("$project", Document()
                                                      .Append("networkid", "$_id")
                                                      .Append("path", "$location")
                                                      .Append("syncts", "$realtimeindexingts")));
    hx::mongo::AggregateOptions options;
    options.max_time = limit;
    auto externals = client.collection(mongodb::WithTenant(mongodb::kCloudDb, tenant),
                                       mongodb::kExternalsCollection)
                         .Aggregate(pipeline, options);
    if (!externals) return hx::Fail(externals.error());
    for (const auto& doc : *externals) {
      if (!doc) return hx::Fail(hx::wrap(doc.error(), "read externals of " + tenant));
      if (auto n = NetworkFromExternal(*doc, tenant)) out.push_back(std::move(*n));
    }
  }
  return out;
}

std::shared_ptr<storage::StorageReader> NewMongoReader(hx::mongo::Client client,
                                                       network::LiveNetworks* live,
                                                       std::chrono::milliseconds limit) {
  return std::make_shared<PassReader>(
      "MongoReader", [client, limit] { return ReadMongoNetworks(client, limit); },
      [client] { return client.Ping(std::chrono::seconds(1)); }, live);
}

}  // namespace hx::messenger::reader
