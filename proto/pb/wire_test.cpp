/*
 * Pins down how the generated messages behave in binary form, without the JSON code. The tests
 * serialize a message, parse the bytes into a fresh one and compare the fields, covering zero
 * values, unknown enum numbers and an absent submessage. The last test checks names taken from the
 * descriptors, which other code may look up as text.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/pb/event.pb.h"
#include "proto/pb/network.pb.h"
#include "proto/pb/service.grpc.pb.h"
#include "proto/pb/service.pb.h"

namespace {

TEST(WireTest, ZeroValuesEncodeToNothing) {
  network::Acknowledge nack;
  EXPECT_EQ(nack.SerializeAsString(), "");
  network::Acknowledge decoded;
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_FALSE(decoded.ack());

  event::Item item;
  item.set_action(event::SCAN);
  // SCAN is the enum's zero value, so setting it writes no bytes, and a reader cannot tell it from
  // an action that was never set.
  EXPECT_EQ(item.SerializeAsString(), "");
  event::Item back;
  ASSERT_TRUE(back.ParseFromString(item.SerializeAsString()));
  EXPECT_EQ(back.action(), event::SCAN);
  EXPECT_EQ(back.item_id(), "");
  EXPECT_FALSE(back.is_dir());
  EXPECT_EQ(back.size(), 0u);
}

TEST(WireTest, EventRoundTrip) {
  event::Event ev;
  ev.set_network_id("65a1b2c3d4e5f60718293a4b");
  auto* it = ev.add_items();
  it->set_action(event::UPDATE);
  it->set_item_id("0a0b0c0d.01020304");
  it->set_fullpath("\\\\srv\\share\\a.txt");
  it->set_size(42);
  it->set_modified_at(1700000000);
  // The second item sets only is_dir, so it shows that items stay separate and in order.
  ev.add_items()->set_is_dir(true);

  event::Event back;
  ASSERT_TRUE(back.ParseFromString(ev.SerializeAsString()));
  ASSERT_EQ(back.items_size(), 2);
  EXPECT_EQ(back.network_id(), ev.network_id());
  EXPECT_EQ(back.items(0).action(), event::UPDATE);
  EXPECT_EQ(back.items(0).fullpath(), "\\\\srv\\share\\a.txt");
  EXPECT_EQ(back.items(0).size(), 42u);
  EXPECT_TRUE(back.items(1).is_dir());

  event::Event empty;
  empty.set_network_id("x");
  event::Event emptyBack;
  EXPECT_TRUE(emptyBack.ParseFromString(empty.SerializeAsString()));
  EXPECT_EQ(emptyBack.items_size(), 0);
}

TEST(WireTest, UnknownActionNumberSurvives) {
  // Field 1 (varint) = 9.
  event::Item item;
  // 0x08 is the tag of field 1 with wire type 0 (1 * 8 + 0), and 0x09 is the value. The explicit
  // length 2 sets the size without relying on a terminator.
  ASSERT_TRUE(item.ParseFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(static_cast<int>(item.action()), 9);
  EXPECT_FALSE(event::ActionType_IsValid(item.action()));
  EXPECT_EQ(item.SerializeAsString(), std::string("\x08\x09", 2));
}

TEST(WireTest, FolderWithoutCredentials) {
  network::NetworkFolder f;
  f.set_network_id("n");
  f.set_tenant("acme");
  f.set_path("\\\\srv\\share");
  f.set_sync_ts(-5);
  network::NetworkFolder back;
  ASSERT_TRUE(back.ParseFromString(f.SerializeAsString()));
  EXPECT_FALSE(back.has_os_auth());
  // Reading an absent submessage yields the default instance, so its fields read as empty.
  EXPECT_EQ(back.os_auth().username(), "");
  EXPECT_EQ(back.sync_ts(), -5);
}

TEST(WireTest, ActionNamesAndMethodPath) {
  EXPECT_EQ(event::ActionType_Name(event::MOVE), "MOVE");
  event::ActionType a;
  ASSERT_TRUE(event::ActionType_Parse("DELETE", &a));
  EXPECT_EQ(a, event::DELETE);
  EXPECT_EQ(std::string(service::NetworkService::service_full_name()), "service.NetworkService");
  const auto* m = event::Event::descriptor()->FindFieldByName("network_id");
  ASSERT_NE(m, nullptr);
  // The derived JSON name drops the underscore and capitalizes the next letter; a name without
  // underscores, such as "Addr", stays as it is.
  EXPECT_EQ(m->json_name(), "networkId");
  EXPECT_EQ(network::ReplyTo::descriptor()->FindFieldByName("Addr")->json_name(), "Addr");
}

}  // namespace
