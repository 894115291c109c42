/*
 * Runs MongoDb::Fetch against a real server: writes external_items documents of two networks into
 * a database of its own, then checks which ones come back, in what order and with which values.
 * The server's address comes from HX_TEST_MONGO, and the database is dropped at the end.
 */
#include <chrono>

#include "pkg/errors/testing.h"
#include "pkg/testenv/testenv.h"
#include "scanner/networker/scan/warmup/warmup.h"

namespace hx::scanner::warmup {
namespace {

using hx::mongo::Document;

TEST(MongoSourceTest, ReadsTheNetworksItemsSortedByParent) {
  HX_REQUIRE_SERVER(uri, "HX_TEST_MONGO");
  hx::mongo::ClientOptions options;
  options.uri = uri;
  auto client = hx::mongo::Client::Connect(options);
  ASSERT_TRUE(client.has_value());
  std::string tenant = hx::testenv::UniqueName("w");
  // Done before the name is used: the collection here and the folder's tenant below must lead to
  // the same database.
  for (char& c : tenant) {
    if (c == '-') c = '_';
  }
  auto items = client->collection("nelvorstoragedb_" + tenant, "external_items");
  auto network = hx::mongo::ObjectId::New();
  auto other = hx::mongo::ObjectId::New();
  auto modified = hx::mongo::DateTime{1700000000123};
  auto doc = [&](const hx::mongo::ObjectId& net, const std::string& parent,
                 const std::string& name, bool dir) {
    return Document()
        .Append("external", Document().Append("externalid", net))
        .Append("itemid", "id-" + name)
        .Append("fullpath", parent + "\\" + name)
        .Append("parentpath", parent)
        .Append("isdir", dir)
        .Append("size", int64_t{42})
        .Append("modifiedat", modified);
  };
  // Out of parent order and with one document of the other network, so that both the sort and the
  // filter are needed to pass.
  std::vector<Document> docs = {doc(network, "\\\\s\\r\\b", "x", false),
                                doc(network, "\\\\s\\r", "b", true),
                                doc(other, "\\\\s\\r", "foreign", false),
                                doc(network, "\\\\s\\r\\a", "y", false)};
  ASSERT_TRUE(items.InsertMany(docs).has_value());

  // Three documents match and a batch holds two, so the cursor has to go back for a second batch.
  MongoDb source(*client, 2, hx::log::Logger(hx::log::Level::kError, {}));
  network::NetworkFolder folder;
  folder.set_network_id(network.ToHex());
  folder.set_tenant(tenant);
  std::vector<std::string> seen;
  HX_ASSERT_OK(source.Fetch(hx::Context(), folder, [&](const std::string& parent, event::Item& it) {
    seen.push_back(parent + "|" + it.fullpath());
    EXPECT_EQ(it.size(), 42u);
    EXPECT_EQ(it.modified_at(), 1700000000123u);
    // DecodeDocument sets no action, so this is the field's default.
    EXPECT_EQ(it.action(), event::SCAN);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"\\\\s\\r|\\\\s\\r\\b", "\\\\s\\r\\a|\\\\s\\r\\a\\y",
                                            "\\\\s\\r\\b|\\\\s\\r\\b\\x"}));

  // Fails while the id is parsed, before the query is sent.
  folder.set_network_id("not-an-object-id");
  EXPECT_FALSE(source.Fetch(hx::Context(), folder, [](auto&, auto&) { return true; }).has_value());
  (void)client->database("nelvorstoragedb_" + tenant).Drop();
}

}  // namespace
}  // namespace hx::scanner::warmup
