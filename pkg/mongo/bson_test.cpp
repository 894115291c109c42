/*
 * Checks how BSON documents are built, read, copied and turned to and from JSON, with no server
 * involved. Values go in through chained Append calls or JSON text and come out through a
 * DocumentView, by field name or dotted path. The getters return a Result, so a test either takes
 * its value or matches its error kind with ErrorIs.
 */
#include "pkg/mongo/bson.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pkg/errors/testing.h"

namespace hx::mongo {
namespace {

using ::hx::testing::ErrorIs;

TEST(BsonTest, BuildsNestedDocumentsInOrderWithEachType) {
  const ObjectId id = ObjectId::New();
  Document doc;
  // The C++ type of the argument picks the BSON type stored, hence int32_t{5} beside a 64-bit 1 <<
  // 40 (1099511627776), which 32 bits cannot hold.
  doc.Append("_id", id)
      .Append("name", "eventapi")
      .Append("i32", int32_t{5})
      .Append("i64", int64_t{1} << 40)
      .Append("d", 2.5)
      .Append("flag", true)
      .Append("when", DateTime{1700000000123})
      .Append("none", Null{})
      .Append("sub", Document().Append("who", std::string("admin")).Append("empty", Document()))
      .Append("list",
              Array().Append(int32_t{1}).Append("two").Append(Document().Append("x", false)));
  ASSERT_TRUE(doc.valid());

  std::vector<std::string> keys;
  for (Element e : doc.view()) keys.emplace_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "name", "i32", "i64", "d", "flag", "when",
                                            "none", "sub", "list"}));

  DocumentView v = doc;
  EXPECT_EQ(v.GetObjectId("_id").value(), id);
  EXPECT_EQ(v.GetString("name").value(), "eventapi");
  EXPECT_EQ(v.Get("i32")->type(), BSON_TYPE_INT32);
  EXPECT_EQ(v.Get("i64")->type(), BSON_TYPE_INT64);
  EXPECT_EQ(v.GetInt64("i64").value(), int64_t{1} << 40);
  EXPECT_EQ(v.GetDouble("d").value(), 2.5);
  EXPECT_TRUE(v.GetBool("flag").value());
  EXPECT_EQ(v.GetDateTime("when").value(), DateTime{1700000000123});
  EXPECT_TRUE(v.Get("none")->IsNull());
  EXPECT_EQ(v.GetString("sub.who").value(), "admin");
  EXPECT_TRUE(v.GetDocument("sub.empty")->empty());

  auto list = v.GetArray("list");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 3u);
  // BSON stores an array as a document keyed by position, so the keys are decimal strings and the
  // path list.2.x walks through the third element.
  std::vector<std::string> idx;
  for (Element e : *list) idx.emplace_back(e.key());
  EXPECT_EQ(idx, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(v.GetString("list.1").value(), "two");
  EXPECT_FALSE(v.GetBool("list.2.x").value());
}

TEST(BsonTest, MissingAndMistypedFieldsAreErrors) {
  Document doc;
  doc.Append("s", "text").Append("n", int32_t{1});
  EXPECT_THAT(doc.view().GetString("absent"), ErrorIs(kNotFound));
  // A path cannot go on below a string: that counts as a missing field, not as a wrong type.
  EXPECT_THAT(doc.view().GetString("s.deeper"), ErrorIs(kNotFound));
  EXPECT_THAT(doc.view().GetInt64("s"), ErrorIs(kInvalidArgument));
  EXPECT_THAT(doc.view().GetString("n"), ErrorIs(kInvalidArgument));
  EXPECT_THAT(doc.view().GetDocument("n"), ErrorIs(kInvalidArgument));
  EXPECT_THAT(doc.view().GetObjectId("s"), ErrorIs(kInvalidArgument));
}

// Servers do not all keep the width a number was written with: reading takes any integral number
// and refuses what would lose information.
TEST(BsonTest, IntegersReadAcrossStoredWidths) {
  Document doc;
  doc.Append("i32", int32_t{-7})
      .Append("i64", int64_t{5000000000})
      .Append("whole", 1234.0)
      .Append("frac", 1.5)
      .Append("huge", 1e19)
      .Append("top", 9223372036854775808.0);
  DocumentView v = doc;
  EXPECT_EQ(v.GetInt64("i32").value(), -7);
  EXPECT_EQ(v.GetInt64("whole").value(), 1234);
  EXPECT_EQ(v.GetInt32("whole").value(), 1234);
  EXPECT_THAT(v.GetInt64("frac"), ErrorIs(kInvalidArgument));
  EXPECT_THAT(v.GetInt64("huge"), ErrorIs(kInvalidArgument));
  // This is 2^63, one above the largest int64_t. Converted to double, that largest value rounds up
  // to the same 2^63, so a plain greater-than test in double would let it through.
  EXPECT_THAT(v.GetInt64("top"), ErrorIs(kInvalidArgument));
  // 5000000000 is above 2147483647; cutting it to 32 bits would give 705032704.
  EXPECT_THAT(v.GetInt32("i64"), ErrorIs(kInvalidArgument));
  EXPECT_EQ(v.GetDouble("i64").value(), 5000000000.0);
}

TEST(BsonTest, ObjectIdHexRoundTripAndValidation) {
  const ObjectId id = ObjectId::New();
  EXPECT_EQ(ObjectId::FromHex(id.ToHex()).value(), id);
  EXPECT_EQ(ObjectId::FromHex("65A1B2C3D4E5F60718293A4B")->ToHex(), "65a1b2c3d4e5f60718293a4b");
  // In turn: empty, 23 digits, 25 digits, 24 characters ending in a g, and ordinary text.
  for (const char* bad : {"", "65a1b2c3d4e5f60718293a4", "65a1b2c3d4e5f60718293a4b0",
                          "65a1b2c3d4e5f60718293a4g", "network-1"}) {
    EXPECT_THAT(ObjectId::FromHex(bad), ErrorIs(kInvalidArgument)) << bad;
  }
  EXPECT_NE(ObjectId::New(), ObjectId::New());
}

TEST(BsonTest, CopiesAndMovesKeepTheirOwnBytes) {
  Document big;
  for (int32_t i = 0; i < 200; ++i) big.Append("k" + std::to_string(i), i);  // past inline storage
  Document copy = big;
  copy.Append("extra", true);
  Document moved = std::move(big);
  EXPECT_EQ(moved.view().size(), 200u);
  EXPECT_EQ(copy.view().size(), 201u);
  EXPECT_EQ(moved.view().GetInt32("k199").value(), 199);
  EXPECT_TRUE(big.empty());  // NOLINT: a moved-from document is empty and usable
  big.Append("again", int32_t{1});
  EXPECT_EQ(big.view().size(), 1u);

  Document from_view(copy.view());
  EXPECT_EQ(from_view.view().size(), 201u);
}

TEST(BsonTest, JsonInAndOut) {
  // $numberLong forces 64 bits although 9 fits in 32. The JSON written below is a bare 9, so the
  // text no longer shows the width.
  auto doc = Document::FromJson(R"({"a": {"$numberLong": "9"}, "b": [1, "x"]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->view().Get("a")->type(), BSON_TYPE_INT64);
  EXPECT_EQ(doc->ToJson(), R"({ "a" : 9, "b" : [ 1, "x" ] })");
  EXPECT_EQ(doc->view().GetArray("b")->ToJson(), R"([ 1, "x" ])");
  EXPECT_THAT(Document::FromJson("{not json"), ErrorIs(kInvalidArgument));
}

TEST(BsonTest, AKeyWithANulByteMakesTheDocumentInvalid) {
  Document doc;
  // The explicit length 3 keeps the NUL inside the key; a bare literal would end at it and give
  // the key a. BSON ends keys with a NUL, so this one cannot be stored.
  doc.Append(std::string_view("a\0b", 3), int32_t{1});
  EXPECT_FALSE(doc.valid());
  Document outer;
  // Invalidity passes from an embedded document to the one around it, so checking the outer one is
  // enough here.
  outer.Append("inner", doc);
  EXPECT_FALSE(outer.valid());
}

}  // namespace
}  // namespace hx::mongo
