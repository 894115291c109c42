#include "messenger/pkg/mongodb/jobs.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(Shape(job.get()),
            (V{t("classtocall", BSON_TYPE_UTF8), t("apitocall", BSON_TYPE_UTF8),
               t("apiparam", BSON_TYPE_DOCUMENT), t("priority", BSON_TYPE_INT32),
               t("ts", BSON_TYPE_INT64)}));
  bson_iter_t it, child;
  ASSERT_TRUE(bson_iter_init_find(&it, job.get(), "apiparam"));
  ASSERT_TRUE(bson_iter_recurse(&it, &child));
  V param;
  while (bson_iter_next(&child)) param.push_back(bson_iter_key(&child));
  EXPECT_EQ(param, (V{"event", "role", "source", "context", "session", "who", "how", "ts"}));

  bson_iter_init(&it, job.get());
  ASSERT_TRUE(bson_iter_find_descendant(&it, "apiparam.ts", &child));
  EXPECT_EQ(bson_iter_int64(&child), 1000);  // read first
  bson_iter_init(&it, job.get());
  ASSERT_TRUE(bson_iter_find_descendant(&it, "ts", &child));
  EXPECT_EQ(bson_iter_int64(&child), 1001);

  bson_iter_init(&it, job.get());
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

}  // namespace
}  // namespace hx::messenger::mongodb
