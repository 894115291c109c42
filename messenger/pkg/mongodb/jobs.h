// messenger/pkg/mongodb/jobs.h: the web application's MongoDB layout as the messenger uses it:
// per-tenant database names, the background job record of a stored chunk of items, and the
// index the networker's warm-up reads by.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/mongo/bson.h"
#include "proto/pb/event.pb.h"

namespace hx::messenger::mongodb {

inline constexpr char kSettingsDb[] = "nelvorsettings";
inline constexpr char kCloudDb[] = "nelvorclouddb";
inline constexpr char kStorageDb[] = "nelvorstoragedb";
inline constexpr char kSitesCollection[] = "sites";
inline constexpr char kExternalsCollection[] = "externals";
inline constexpr char kJobQueueCollection[] = "background_event_api_queue";
inline constexpr char kExternalItemsCollection[] = "external_items";
inline constexpr char kExternalItemsIndex[] = "external_externalid_parentpath";

// The tenant's database: the base name for the default site (empty or "default"), else
// base + "_" + tenant.
std::string WithTenant(const std::string& base, const std::string& tenant);

struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
// bson_t carries an alignment attribute that a template argument cannot keep; the pointer is
// never used for its alignment, so the warning says nothing here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
#pragma GCC diagnostic pop

// The background job document of one chunk (without _id, which the client adds on insert):
// classtocall, apitocall, apiparam {event {networkid, items}, role, source, context, session, who,
// how, ts}, priority, ts. Both time stamps are Unix milliseconds read from `now` at that moment,
// the one inside apiparam first.
hx::mongo::Document ToJob(const event::Event& chunk,
                          const std::function<int64_t()>& now_ms = nullptr);

// ToJob with the clock, ready to insert.
hx::mongo::Document ToJobDocument(const event::Event& chunk);

// The index document of `createIndexes` for external_items: keys external.externalid, parentpath.
BsonPtr ExternalItemsIndexCommand();

}  // namespace hx::messenger::mongodb
