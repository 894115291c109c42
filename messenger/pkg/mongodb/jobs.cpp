#include "messenger/pkg/mongodb/jobs.h"

#include <functional>

namespace hx::messenger::mongodb {

std::string WithTenant(const std::string& base, const std::string& tenant) {
  if (tenant.empty() || tenant == "default") return base;
  return base + "_" + tenant;
}

BsonPtr ToJob(const event::Event& chunk, const std::function<int64_t()>& now_ms) {
  auto now = now_ms ? now_ms : [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  BsonPtr job(bson_new());
  BSON_APPEND_UTF8(job.get(), "classtocall", "eventapi");
  BSON_APPEND_UTF8(job.get(), "apitocall", "onEvent");

  bson_t param, ev, items, session;
  BSON_APPEND_DOCUMENT_BEGIN(job.get(), "apiparam", &param);
  BSON_APPEND_DOCUMENT_BEGIN(&param, "event", &ev);
  bson_append_utf8(&ev, "networkid", -1, chunk.network_id().data(),
                   static_cast<int>(chunk.network_id().size()));
  BSON_APPEND_ARRAY_BEGIN(&ev, "items", &items);
  char index[16];
  for (int i = 0; i < chunk.items_size(); ++i) {
    const auto& it = chunk.items(i);
    const char* key = nullptr;
    bson_uint32_to_string(static_cast<uint32_t>(i), &key, index, sizeof index);
    bson_t doc;
    bson_append_document_begin(&items, key, -1, &doc);
    BSON_APPEND_INT32(&doc, "action", static_cast<int32_t>(it.action()));
    bson_append_utf8(&doc, "itemid", -1, it.item_id().data(), static_cast<int>(it.item_id().size()));
    bson_append_utf8(&doc, "fullpath", -1, it.fullpath().data(),
                     static_cast<int>(it.fullpath().size()));
    BSON_APPEND_BOOL(&doc, "isdir", it.is_dir());
    BSON_APPEND_INT64(&doc, "size", static_cast<int64_t>(it.size()));
    BSON_APPEND_INT64(&doc, "modifiedat", static_cast<int64_t>(it.modified_at()));
    bson_append_document_end(&items, &doc);
  }
  bson_append_array_end(&ev, &items);
  bson_append_document_end(&param, &ev);
  BSON_APPEND_INT32(&param, "role", 200);
  BSON_APPEND_INT32(&param, "source", 200);
  BSON_APPEND_UTF8(&param, "context", "admin");
  BSON_APPEND_DOCUMENT_BEGIN(&param, "session", &session);
  bson_append_document_end(&param, &session);
  BSON_APPEND_UTF8(&param, "who", "admin");
  BSON_APPEND_UTF8(&param, "how", "messenger-api");
  BSON_APPEND_INT64(&param, "ts", now());
  bson_append_document_end(job.get(), &param);

  BSON_APPEND_INT32(job.get(), "priority", 5);
  BSON_APPEND_INT64(job.get(), "ts", now());
  return job;
}

hx::mongo::Document ToJobDocument(const event::Event& chunk) {
  auto job = ToJob(chunk);
  return hx::mongo::Document(hx::mongo::DocumentView(job.get()));
}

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
