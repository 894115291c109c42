/*
 * Checks the JSON reader and writer against the generated Event and NetworkFolder messages. Two
 * tables drive the reading tests: accepted texts are compared with the message's debug text,
 * refused ones with the error kind and the field path in the error. Further tests cover the limit
 * on list elements, the skipping of unknown values, the omission of zero values and a nested
 * message. The writer is also checked by reading its output back and comparing the serialized
 * bytes.
 */
#include "proto/pb/plain_json.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/errors/testing.h"
#include "proto/pb/event.pb.h"
#include "proto/pb/network.pb.h"

namespace {

using hx::pb::ParsePlainJson;
using hx::pb::PlainJsonText;

// One row of the accepted table. `want` carries no final line break, since the test strips those
// from the actual text before comparing.
struct Accepted {
  const char* name;
  const char* json;
  const char* want;  // text form of the decoded Event
};

TEST(PlainJsonTest, AcceptedEvents) {
  const Accepted cases[] = {
      {"empty object", "{}", ""},
      {"network id", R"({"network_id":"abc"})", R"(network_id: "abc")"},
      {"action as number", R"({"items":[{"action":2}]})", "items {\n  action: UPDATE\n}"},
      {"full item",
       R"({"items":[{"action":1,"item_id":"01020304.05060708","fullpath":"\\\\s\\a","is_dir":true,"size":18446744073709551615,"modified_at":1700000000}]})",
       "items {\n  action: CREATE\n  item_id: \"01020304.05060708\"\n  fullpath: \"\\\\\\\\s\\\\a\"\n"
       "  is_dir: true\n  size: 18446744073709551615\n  modified_at: 1700000000\n}"},
      {"unknown action number kept", R"({"items":[{"action":9}]})", "items {\n  action: 9\n}"},
      {"camel-case key ignored", R"({"networkId":"abc","items":[{"itemId":"x","isDir":true}]})",
       "items {\n}"},
      {"unknown keys ignored", R"({"network_id":"n","extra":{"a":[1,2]},"Items":5})",
       R"(network_id: "n")"},
      {"null leaves fields unset", R"({"network_id":null,"items":null})", ""},
      {"trailing data not read", R"({"network_id":"n"} garbage {)", R"(network_id: "n")"},
      {"empty items list", R"({"network_id":"n","items":[]})", R"(network_id: "n")"},
  };
  for (const auto& c : cases) {
    event::Event ev;
    auto st = ParsePlainJson(c.json, ev);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    // DebugString ends its text with a line break, which the loop below removes. An empty `want`
    // means that no field was set.
    std::string got = ev.ShortDebugString().empty() ? "" : ev.DebugString();
    while (!got.empty() && got.back() == '\n') got.pop_back();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The numeric rows sit on the edges of the rules. 4294967296 is 2^32, too large for int32;
// 18446744073709551616 is one more than the largest uint64; 1e3 is a whole number, but the parser
// delivers it as floating point. Text that breaks off or is empty has no field to name, so only
// the common prefix is expected.
TEST(PlainJsonTest, RefusedEvents) {
  const struct {
    const char* name;
    const char* json;
    const char* path;  // the field the error names
  } cases[] = {
      {"not json", "{", "plain json"},
      {"empty body", "", "plain json"},
      {"array at top", "[]", "value"},
      {"action by name", R"({"items":[{"action":"UPDATE"}]})", "items[0].action"},
      {"action as fraction", R"({"items":[{"action":2.5}]})", "items[0].action"},
      {"action beyond int32", R"({"items":[{"action":4294967296}]})", "items[0].action"},
      {"negative size", R"({"items":[{"size":-1}]})", "items[0].size"},
      {"size as text", R"({"items":[{"size":"10"}]})", "items[0].size"},
      {"size as exponent", R"({"items":[{"size":1e3}]})", "items[0].size"},
      {"size too large", R"({"items":[{"size":18446744073709551616}]})", "items[0].size"},
      {"is_dir as text", R"({"items":[{"is_dir":"true"}]})", "items[0].is_dir"},
      {"is_dir as number", R"({"items":[{"is_dir":1}]})", "items[0].is_dir"},
      {"network id as number", R"({"network_id":5})", "network_id"},
      {"items as object", R"({"items":{"action":1}})", "items"},
      {"item as text", R"({"items":["x"]})", "items[0]"},
  };
  for (const auto& c : cases) {
    event::Event ev;
    auto st = ParsePlainJson(c.json, ev);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(hx::is(st.error(), hx::kInvalidArgument)) << c.name;
    // A substring search, so the rest of the message can change without breaking the test.
    EXPECT_NE(st.error().message().find(c.path), std::string::npos)
        << c.name << ": " << st.error().message();
  }
}

// A text is read straight into the message: its lists are bounded in number of elements, and
// what the message does not keep (unknown keys, however wide) costs nothing to hold.
TEST(PlainJsonTest, ItemsAreBoundedAndUnknownValuesSteppedOver) {
  // Builds an event with n empty items; n = 2 gives {"network_id":"n","items":[{},{}]}.
  const auto items = [](std::size_t n) {
    std::string text = R"({"network_id":"n","items":[)";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]}";
  };
  event::Event ev;
  // The limit is inclusive: exactly kMaxPlainJsonItems elements pass and one more fails.
  ASSERT_TRUE(ParsePlainJson(items(hx::pb::kMaxPlainJsonItems), ev).has_value());
  EXPECT_EQ(ev.items_size(), static_cast<int>(hx::pb::kMaxPlainJsonItems));
  event::Event over;
  auto st = ParsePlainJson(items(hx::pb::kMaxPlainJsonItems + 1), over);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(hx::is(st.error(), hx::kLimitReached)) << st.error().message();

  std::string wide = R"({"network_id":"n","other":[)";
  // The 300000 elements are three times the limit but sit under an unknown key, so none is
  // counted. Each one nests an object, an array and another object, so the reader finds the real
  // "items" afterwards only if its skip depth returns exactly to zero.
  for (int i = 0; i < 300000; ++i) wide += i == 0 ? R"({"a":[1,{"b":null}]})" : R"(,{"a":[1,{"b":null}]})";
  // The inner "items" is a key the item type does not have, so it is skipped although the outer
  // message has a field of that name.
  wide += R"(],"items":[{"item_id":"x","items":[{},{}]}]})";
  event::Event skipped;
  ASSERT_TRUE(ParsePlainJson(wide, skipped).has_value());
  EXPECT_EQ(skipped.ShortDebugString(), R"(network_id: "n" items { item_id: "x" })");
  // A value given twice: the last one holds.
  event::Event twice;
  ASSERT_TRUE(ParsePlainJson(R"({"network_id":"a","network_id":"b"})", twice).has_value());
  EXPECT_EQ(twice.network_id(), "b");
}

TEST(PlainJsonTest, WritesWithoutZeroValues) {
  event::Event ev;
  EXPECT_EQ(PlainJsonText(ev), "{}");
  // The list is no longer empty, so it is written, while the item's own zero fields are still left
  // out.
  ev.add_items();  // an all-zero item
  EXPECT_EQ(PlainJsonText(ev), R"({"items":[{}]})");
  ev.set_network_id("n1");
  auto* it = ev.mutable_items(0);
  // The setters run in a different order from the expected text, which shows that the output
  // follows the schema and not the order of assignment.
  it->set_action(event::MOVE);
  it->set_fullpath("C:\\a");
  it->set_size(7);
  it->set_is_dir(true);
  it->set_modified_at(12);
  it->set_item_id("i");
  EXPECT_EQ(PlainJsonText(ev),
            R"({"network_id":"n1","items":[{"action":4,"item_id":"i","fullpath":"C:\\a",)"
            R"("is_dir":true,"size":7,"modified_at":12}]})");

  // Round trip back through the reader.
  event::Event back;
  HX_ASSERT_OK(ParsePlainJson(PlainJsonText(ev), back));
  // Comparing serialized bytes covers all the fields at once, without listing them.
  EXPECT_EQ(back.SerializeAsString(), ev.SerializeAsString());
}

// Covers a signed field with a negative value and a single submessage, whose presence is tracked
// apart from its content: has_os_auth is true after an object was read and false when the key is
// absent.
TEST(PlainJsonTest, NetworkFolderWithCredentials) {
  network::NetworkFolder f;
  HX_ASSERT_OK(ParsePlainJson(
      R"({"network_id":"n","sync_ts":-3,"os_auth":{"username":"u","domain":"d"}})", f));
  EXPECT_EQ(f.sync_ts(), -3);
  ASSERT_TRUE(f.has_os_auth());
  EXPECT_EQ(f.os_auth().username(), "u");
  EXPECT_EQ(PlainJsonText(f), R"({"network_id":"n","sync_ts":-3,"os_auth":{"username":"u","domain":"d"}})");

  network::NetworkFolder g;
  HX_ASSERT_OK(ParsePlainJson(R"({"network_id":"n"})", g));
  EXPECT_FALSE(g.has_os_auth());
  // Text where the submessage needs an object is refused with the same error kind as a wrong
  // scalar.
  auto bad = ParsePlainJson(R"({"os_auth":"secret"})", g);
  EXPECT_THAT(bad, hx::testing::ErrorIs(hx::kInvalidArgument));
}

}  // namespace
