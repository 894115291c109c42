#include "messenger/pkg/mongodb/jobs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace hx::messenger::mongodb {
namespace {

TEST(WithTenantTest, DefaultSiteKeepsTheBaseName) {
  EXPECT_EQ(WithTenant(kCloudDb, ""), "nelvorclouddb");
  EXPECT_EQ(WithTenant(kCloudDb, "default"), "nelvorclouddb");
  EXPECT_EQ(WithTenant(kCloudDb, "acme"), "nelvorclouddb_acme");
}

// Keys and BSON types of a document, in order, as "key:type" texts.
std::vector<std::string> Shape(const bson_t* doc) {
  std::vector<std::string> out;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    out.push_back(std::string(bson_iter_key(&it)) + ":" + std::to_string(bson_iter_type(&it)));
  }
  return out;
}

TEST(ToJobTest, DocumentShapeAndValues) {
  event::Event e;
  e.set_network_id("5f1d7a2b9c3e4d5f6a7b8c9d");
  auto* item = e.add_items();
  item->set_action(event::MOVE);
  item->set_item_id("0a0b0c0d.01020304");
  item->set_fullpath("\\\\srv\\share\\a.txt");
  item->set_is_dir(false);
  item->set_size(1234);
  item->set_modified_at(1700000000);
  int64_t clock = 1000;
  auto job = ToJob(e, [&] { return clock++; });

  using V = std::vector<std::string>;
  auto t = [](const char* k, bson_type_t ty) { return std::string(k) + ":" + std::to_string(ty); };
  EXPECT_EQ(Shape(job.raw()),
            (V{t("classtocall", BSON_TYPE_UTF8), t("apitocall", BSON_TYPE_UTF8),
               t("apiparam", BSON_TYPE_DOCUMENT), t("priority", BSON_TYPE_INT32),
               t("ts", BSON_TYPE_INT64)}));
  bson_iter_t it, child;
  ASSERT_TRUE(bson_iter_init_find(&it, job.raw(), "apiparam"));
  ASSERT_TRUE(bson_iter_recurse(&it, &child));
  V param;
  while (bson_iter_next(&child)) param.push_back(bson_iter_key(&child));
  EXPECT_EQ(param, (V{"event", "role", "source", "context", "session", "who", "how", "ts"}));

  bson_iter_init(&it, job.raw());
  ASSERT_TRUE(bson_iter_find_descendant(&it, "apiparam.ts", &child));
  EXPECT_EQ(bson_iter_int64(&child), 1000);  // read first
  bson_iter_init(&it, job.raw());
  ASSERT_TRUE(bson_iter_find_descendant(&it, "ts", &child));
  EXPECT_EQ(bson_iter_int64(&child), 1001);

  bson_iter_init(&it, job.raw());
  ASSERT_TRUE(bson_iter_find_descendant(&it, "apiparam.event.items.0", &child));
  bson_t item_doc;
  uint32_t len;
  const uint8_t* data;
  bson_iter_document(&child, &len, &data);
  ASSERT_TRUE(bson_init_static(&item_doc, data, len));
  EXPECT_EQ(Shape(&item_doc),
            (V{t("action", BSON_TYPE_INT32), t("itemid", BSON_TYPE_UTF8),
               t("fullpath", BSON_TYPE_UTF8), t("isdir", BSON_TYPE_BOOL),
               t("size", BSON_TYPE_INT64), t("modifiedat", BSON_TYPE_INT64)}));
  char* json = bson_as_relaxed_extended_json(&item_doc, nullptr);
  EXPECT_STREQ(json,
               R"({ "action" : 4, "itemid" : "0a0b0c0d.01020304", "fullpath" : "\\\\srv\\share\\a.txt", )"
               R"("isdir" : false, "size" : 1234, "modifiedat" : 1700000000 })");
  bson_free(json);
}

TEST(ToJobTest, WholeDocumentInCanonicalForm) {
  event::Event e;
  e.set_network_id("n-1");
  for (int i = 0; i < 2; ++i) {
    auto* item = e.add_items();
    item->set_action(event::CREATE);
    item->set_item_id("id-" + std::to_string(i));
    item->set_fullpath(std::string("C:\\a\0b", 6));  // an embedded NUL byte is kept
    item->set_is_dir(i == 1);
    item->set_size(static_cast<uint64_t>(i) << 40);
    item->set_modified_at(-1);
  }
  auto job = ToJob(e, [] { return int64_t{7}; });
  char* json = bson_as_canonical_extended_json(job.raw(), nullptr);
  const std::string item =
      R"("action" : { "$numberInt" : "1" }, "itemid" : "id-%d", "fullpath" : "C:\\a\u0000b", )"
      R"("isdir" : %s, "size" : { "$numberLong" : "%s" }, "modifiedat" : { "$numberLong" : "-1" })";
  auto one = [&](int i, const char* dir, const char* size) {
    char buf[512];
    std::snprintf(buf, sizeof buf, item.c_str(), i, dir, size);
    return std::string("{ ") + buf + " }";
  };
  EXPECT_EQ(std::string(json),
            R"({ "classtocall" : "eventapi", "apitocall" : "onEvent", "apiparam" : { "event" : )"
            R"({ "networkid" : "n-1", "items" : [ )" + one(0, "false", "0") + ", " +
                one(1, "true", "1099511627776") +
                R"( ] }, "role" : { "$numberInt" : "200" }, "source" : { "$numberInt" : "200" }, )"
                R"("context" : "admin", "session" : {  }, "who" : "admin", "how" : "messenger-api", )"
                R"("ts" : { "$numberLong" : "7" } }, "priority" : { "$numberInt" : "5" }, )"
                R"("ts" : { "$numberLong" : "7" } })");
  bson_free(json);
}

}  // namespace
}  // namespace hx::messenger::mongodb
