// The client against a real MongoDB-wire server (HX_TEST_MONGO). Each test works in a database
// of its own, dropped at the end. Ids are driver-made ObjectIds, the only kind every test server
// keeps as given.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/testing.h"
#include "pkg/mongo/client.h"
#include "pkg/testenv/testenv.h"

namespace hx::mongo {
namespace {

using ::hx::testing::ErrorIs;
using std::chrono::milliseconds;

// Gives each test a connected client and a database name made for it alone, so tests can share
// collection names such as "c" without meeting each other's documents. SetUp fills both members;
// coll and TearDown depend on them.
class MongoIt : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro also declares uri, which is read two lines below.
    HX_REQUIRE_SERVER(uri, "HX_TEST_MONGO");
    ClientOptions options;
    options.uri = uri;
    options.app_name = "hx-mongo-test";
    options.server_selection_timeout = milliseconds(5000);
    auto c = Client::Connect(options);
    // A failure here ends SetUp with client_ still empty and no database name chosen.
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_.emplace(std::move(*c));
    db_name_ = ::hx::testenv::UniqueName("hx_mongo");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, so an empty client_ must be passed
    // over here.
    if (client_) HX_EXPECT_OK(client_->database(db_name_).Drop());
  }
  // Dereferences client_ unchecked, so it may be called only after SetUp has succeeded.
  Collection coll(std::string_view name) const { return client_->collection(db_name_, name); }

  // Every document the cursor yields, failing the test on a cursor error.
  static std::vector<Document> All(Result<Cursor> cursor) {
    std::vector<Document> out;
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a good result.
    EXPECT_TRUE(cursor.has_value()) << cursor.error().message();
    // EXPECT_TRUE records a failure but carries on, so the result is tested again before the loop
    // dereferences it.
    if (!cursor) return out;
    for (const Result<DocumentView>& doc : *cursor) {
      EXPECT_TRUE(doc.has_value()) << doc.error().message();
      if (!doc) break;
      // The vector is used after the cursor is gone, so it holds Document objects and not the
      // views the cursor yields.
      out.emplace_back(*doc);
    }
    return out;
  }

  // Optional because the fixture is constructed before there is a connection.
  std::optional<Client> client_;
  std::string db_name_;
};

TEST_F(MongoIt, Ping) { HX_EXPECT_OK(client_->Ping(milliseconds(1000))); }

TEST_F(MongoIt, NestedDocumentWithEveryTypeRoundTrips) {
  const ObjectId id = ObjectId::New();
  // The same id is stored twice below, as hex text under networkid and as an ObjectId under
  // externalid, to show that each form comes back as its own type.
  const ObjectId network = ObjectId::New();
  Document job;
  job.Append("_id", id)
      .Append("classtocall", "eventapi")
      .Append("priority", int32_t{5})
      .Append("ts", int64_t{1700000000123})
      .Append("ratio", 0.25)
      .Append("isdir", true)
      .Append("modifiedat", DateTime{1700000000000})
      .Append(
          "apiparam",
          Document()
              .Append(
                  "event",
                  Document()
                      .Append("networkid", network.ToHex())
                      .Append(
                          "items",
                          Array()
                              .Append(Document().Append("itemid", "a").Append("size", int64_t{3}))
                              .Append(Document()
                                          .Append("itemid", "b")
                                          .Append("size", int64_t{1} << 33))))
              .Append("session", Document())
              .Append("external", Document().Append("externalid", network)));
  WriteOptions limited;
  limited.max_time = milliseconds(5000);
  HX_ASSERT_OK(coll("jobs").InsertOne(job, limited));

  auto found = All(coll("jobs").Find(Document().Append("_id", id)));
  ASSERT_EQ(found.size(), 1u);
  // The view reads from found[0], so found has to stay in place while d is used.
  DocumentView d = found[0];
  EXPECT_EQ(d.GetObjectId("_id").value(), id);
  EXPECT_EQ(d.GetString("classtocall").value(), "eventapi");
  EXPECT_EQ(d.GetInt32("priority").value(), 5);
  // 1700000000123 does not fit in 32 bits, so a value narrowed on the way would fail here.
  EXPECT_EQ(d.GetInt64("ts").value(), 1700000000123);
  // 0.25 is exact in binary floating point, so plain equality is enough.
  EXPECT_EQ(d.GetDouble("ratio").value(), 0.25);
  EXPECT_TRUE(d.GetBool("isdir").value());
  EXPECT_EQ(d.GetDateTime("modifiedat").value(), DateTime{1700000000000});
  EXPECT_EQ(d.GetString("apiparam.event.networkid").value(), network.ToHex());
  EXPECT_EQ(d.GetObjectId("apiparam.external.externalid").value(), network);
  // An empty nested document must come back as a document with no fields, not as a missing field.
  EXPECT_TRUE(d.GetDocument("apiparam.session")->empty());
  auto items = d.GetArray("apiparam.event.items");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  // In the dotted path, 1 is an array index and picks the second item, "b". Its size, 1 << 33 =
  // 8589934592, would become 0 if cut to 32 bits.
  EXPECT_EQ(d.GetInt64("apiparam.event.items.1.size").value(), int64_t{1} << 33);

  // A filter on a nested ObjectId, as the warm-up queries external items.
  auto by_network =
      All(coll("jobs").Find(Document().Append("apiparam.external.externalid", network)));
  EXPECT_EQ(by_network.size(), 1u);
}

TEST_F(MongoIt, InsertOneAddsAnObjectIdFirstWhenTheDocumentHasNone) {
  HX_ASSERT_OK(coll("c").InsertOne(Document().Append("name", "x")));
  auto found = All(coll("c").Find(Document()));
  ASSERT_EQ(found.size(), 1u);
  // The document was sent with name alone, so the _id was added on the way. Reading the first
  // element checks its position, which a lookup by name would not.
  auto first = found[0].view().begin();
  EXPECT_EQ((*first).key(), "_id");
  EXPECT_TRUE((*first).AsObjectId().has_value());
}

TEST_F(MongoIt, FindWithProjectionSortLimitSkipAndSmallBatches) {
  std::vector<Document> docs;
  for (int32_t i = 0; i < 250; ++i) {
    // Inserted out of order, so that only the sort brings them in order.
    const int32_t n = (i * 97) % 250;
    // 97 and 250 share no factor, so n takes each value from 0 to 249 once: i = 1 gives 97, i = 2
    // gives 194, i = 3 gives 291 % 250 = 41. The n % 5 in parentpath spreads the documents evenly,
    // 50 to a folder.
    docs.push_back(Document()
                       .Append("_id", ObjectId::New())
                       .Append("n", n)
                       .Append("parentpath", "\\\\srv\\share\\d" + std::to_string(n % 5))
                       .Append("secret", "not projected"));
  }
  WriteOptions write;
  write.max_time = milliseconds(10000);
  // Unordered, MongoDB goes on past a document that fails, so the count of 250 below is what shows
  // that none did.
  write.ordered = false;
  auto inserted = coll("items").InsertMany(docs, write);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  EXPECT_EQ(*inserted, 250);

  // MongoDB returns _id unless told otherwise, hence its explicit 0 beside the inclusion of n. The
  // field secret drops out simply because it is not listed.
  FindOptions opts;
  // Inclusions as numbers: the test server ignores boolean ones.
  opts.projection = Document().Append("_id", int32_t{0}).Append("n", int32_t{1});
  opts.sort = Document().Append("n", int32_t{1});
  opts.batch_size = 50;  // several getMore round trips
  opts.max_time = milliseconds(10000);
  opts.no_cursor_timeout = true;
  auto all = All(coll("items").Find(Document(), opts));
  // Fatal, because the loop below indexes up to 249.
  ASSERT_EQ(all.size(), 250u);
  for (int32_t i = 0; i < 250; ++i) {
    EXPECT_EQ(all[i].view().GetInt32("n").value(), i);
    EXPECT_FALSE(all[i].view().Has("secret"));
    EXPECT_FALSE(all[i].view().Has("_id"));
  }

  // The projection and sort set above still apply, so skip counts in order of n. Folder d0 holds n
  // = 0, 5, 10 and so on; skipping ten passes 0 to 45, and the limit of five leaves 50, 55, 60, 65
  // and 70. The filter works on parentpath although the projection leaves it out.
  opts.skip = 10;
  opts.limit = 5;
  auto page = All(coll("items").Find(Document().Append("parentpath", "\\\\srv\\share\\d0"), opts));
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page[0].view().GetInt32("n").value(), 50);  // the 11th multiple of 5
  EXPECT_EQ(page[4].view().GetInt32("n").value(), 70);
}

TEST_F(MongoIt, AggregateMatchesAndProjectsFieldPaths) {
  const ObjectId live = ObjectId::New();
  // Only the first document should match. The second holds realtimeindexing as the number 1, which
  // MongoDB does not treat as equal to the string "1"; the third has the right string but type 1.
  std::vector<Document> externals = {
      Document()
          .Append("_id", live)
          .Append("type", int32_t{0})
          .Append("realtimeindexing", "1")
          .Append("location", "\\\\srv\\a")
          .Append("realtimeindexingts", int32_t{7}),
      Document()
          .Append("_id", ObjectId::New())
          .Append("type", int32_t{0})
          .Append("realtimeindexing", int32_t{1})
          .Append("location", "\\\\srv\\b"),
      Document()
          .Append("_id", ObjectId::New())
          .Append("type", int32_t{1})
          .Append("realtimeindexing", "1")
          .Append("location", "\\\\srv\\c"),
  };
  ASSERT_TRUE(coll("externals").InsertMany(externals).has_value());

  // In $project a string that starts with $ names a field to copy, so networkid receives the value
  // of _id, still an ObjectId, and not the text "$_id".
  Array pipeline;
  pipeline
      .Append(Document().Append(
          "$match", Document().Append("type", int32_t{0}).Append("realtimeindexing", "1")))
      .Append(Document().Append("$project", Document()
                                                .Append("networkid", "$_id")
                                                .Append("path", "$location")
                                                .Append("syncts", "$realtimeindexingts")));
  auto rows = All(
      coll("externals").Aggregate(pipeline, {.batch_size = 10, .max_time = milliseconds(10000)}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].view().GetObjectId("networkid").value(), live);
  EXPECT_EQ(rows[0].view().GetString("path").value(), "\\\\srv\\a");
  EXPECT_EQ(rows[0].view().GetInt32("syncts").value(), 7);
}

TEST_F(MongoIt, CreateIndexesIsRepeatable) {
  IndexSpec spec;
  spec.name = "external_externalid_parentpath";
  // The order of the keys is part of a compound index: entries are sorted by external.externalid
  // first, then by parentpath.
  spec.keys = Document().Append("external.externalid", int32_t{1}).Append("parentpath", int32_t{1});
  const std::vector<IndexSpec> specs = {spec};
  HX_ASSERT_OK(coll("external_items").CreateIndexes(specs, milliseconds(10000)));
  // Creating an index that already exists with the same name and keys must succeed. This call also
  // leaves out the time limit.
  HX_ASSERT_OK(coll("external_items").CreateIndexes(specs));

  auto reply =
      client_->database(db_name_).RunCommand(Document().Append("listIndexes", "external_items"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  std::vector<std::string> names;
  // listIndexes answers with a cursor document, whose first batch holds one document for each
  // index. The array is read out of reply, which must therefore stay alive through the loop.
  auto batch = reply->view().GetArray("cursor.firstBatch");
  ASSERT_TRUE(batch.has_value()) << reply->ToJson();
  for (Element e : *batch) {
    names.emplace_back(e.AsDocument()->GetString("name").value());
  }
  // MongoDB's own index on _id is listed too, so the test searches for the name and does not
  // compare the whole list.
  EXPECT_NE(std::find(names.begin(), names.end(), "external_externalid_parentpath"), names.end())
      << reply->ToJson();
}

TEST_F(MongoIt, DuplicateIdIsAlreadyExists) {
  const ObjectId id = ObjectId::New();
  HX_ASSERT_OK(coll("c").InsertOne(Document().Append("_id", id)));
  // The first insert has already taken the id; the server's duplicate key error must arrive as
  // this code and not as a general failure.
  EXPECT_THAT(coll("c").InsertOne(Document().Append("_id", id)), ErrorIs(kAlreadyExists));
}

// A cursor that fails must say so: a walk that took the failure for the end of the results
// would silently miss documents.
TEST_F(MongoIt, ACursorFailureIsReportedNotTakenAsTheEnd) {
  // With a document present, a server that ignored the unknown stage would yield it, and the count
  // of documents would be 1 instead of 0.
  HX_ASSERT_OK(coll("c").InsertOne(Document().Append("n", int32_t{1})));
  Array bad;
  bad.Append(Document().Append("$noSuchStage", Document()));
  auto cursor = coll("c").Aggregate(bad);
  // Aggregate itself succeeds even for a bad pipeline; the server's refusal appears only when the
  // cursor is read.
  ASSERT_TRUE(cursor.has_value()) << cursor.error().message();
  int documents = 0, errors = 0;
  for (const Result<DocumentView>& doc : *cursor) {
    if (doc)
      ++documents;
    else
      ++errors;
  }
  EXPECT_EQ(documents, 0);
  // Exactly one: the loop hands out the error once and then ends, without repeating it.
  EXPECT_EQ(errors, 1);
  EXPECT_FALSE(cursor->Next().has_value());  // the error stays

  // Find behaves the same way: an unknown operator still gives a cursor, and its first read fails.
  auto bad_filter =
      coll("c").Find(Document().Append("n", Document().Append("$noSuchOp", int32_t{1})));
  ASSERT_TRUE(bad_filter.has_value());
  EXPECT_FALSE(bad_filter->Next().has_value());
}

TEST_F(MongoIt, OneClientServesManyThreads) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. The rest may
    // go by reference, since the threads are joined before the test body ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto ok = coll("c").InsertOne(Document().Append("t", int32_t{t}).Append("i", int32_t{i}));
        EXPECT_TRUE(ok.has_value()) << ok.error().message();
      }
    });
  }
  // Destroying a jthread joins it, so all inserts are finished before the count.
  threads.clear();
  // The documents carry no _id and get one each, so none collide and 4 * 25 = 100 remain.
  EXPECT_EQ(All(coll("c").Find(Document())).size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace hx::mongo
