#include "messenger/pkg/mongodb/jobs.h"

#include <functional>

namespace hx::messenger::mongodb {

std::string WithTenant(const std::string& base, const std::string& tenant) {
  if (tenant.empty() || tenant == "default") return base;
  return base + "_" + tenant;
}

hx::mongo::Document ToJob(const event::Event& chunk, const std::function<int64_t()>& now_ms) {
  auto now = now_ms ? now_ms : [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  hx::mongo::Array items;
  for (const auto& it : chunk.items()) {
    items.Append(hx::mongo::Document()
                     .Append("action", static_cast<int32_t>(it.action()))
                     .Append("itemid", it.item_id())
                     .Append("fullpath", it.fullpath())
                     .Append("isdir", it.is_dir())
                     .Append("size", static_cast<int64_t>(it.size()))
                     .Append("modifiedat", static_cast<int64_t>(it.modified_at())));
  }
  hx::mongo::Document param;
  param.Append("event", hx::mongo::Document()
                            .Append("networkid", chunk.network_id())
                            .Append("items", items))
      .Append("role", int32_t{200})
      .Append("source", int32_t{200})
      .Append("context", "admin")
      .Append("session", hx::mongo::Document())
      .Append("who", "admin")
      .Append("how", "messenger-api")
      .Append("ts", int64_t{now()});  // read before the job's own time stamp
  hx::mongo::Document job;
  job.Append("classtocall", "eventapi")
      .Append("apitocall", "onEvent")
      .Append("apiparam", param)
      .Append("priority", int32_t{5})
      .Append("ts", int64_t{now()});
  return job;
}

hx::mongo::Document ToJobDocument(const event::Event& chunk) { return ToJob(chunk); }

BsonPtr ExternalItemsIndexCommand() {
  BsonPtr cmd(bson_new());
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", kExternalItemsCollection);
  bson_t indexes, index, key;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  BSON_APPEND_INT32(&key, "external.externalid", 1);
  BSON_APPEND_INT32(&key, "parentpath", 1);
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", kExternalItemsIndex);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  return cmd;
}

}  // namespace hx::messenger::mongodb
