/*
 * Unit tests for the parts of the RabbitMQ messaging code that can be checked without a broker.
 * They follow the path of a delivery: addresses and tenants are derived from names, DecodeMessage
 * turns a proton message into an IncomingMessage, and RabbitMessage wraps that with callbacks for
 * settling and dead-lettering. Local lambdas stand in for both callbacks, so a test sees exactly
 * what would have gone to the broker. The last tests cover consumer settings, queue details parsed
 * from management JSON, and the order in which missing options are refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <proton/annotation_key.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/binary.hpp>

#include "orchestrator/messaging/rabbitmq/address.h"
#include "orchestrator/messaging/rabbitmq/rabbitmq.h"

namespace hx::orchestrator::rabbitmq {
namespace {

TEST(AddressTest, GenerationAndAddressForms) {
  EXPECT_EQ(GenerationFromVersion("3.10.8"), BrokerGeneration::kLegacy);
  EXPECT_EQ(GenerationFromVersion("4.0.5"), BrokerGeneration::kNative);
  // An empty version is not an error: it is taken as the native generation, so the newer address
  // form applies.
  EXPECT_EQ(GenerationFromVersion(""), BrokerGeneration::kNative);
  EXPECT_EQ(QueueAddress(BrokerGeneration::kLegacy, "jobs"), "/amq/queue/jobs");
  // The slash inside the name is escaped as well as the space, so the name remains a single path
  // segment.
  EXPECT_EQ(QueueAddress(BrokerGeneration::kNative, "a b/c"), "/queues/a%20b%2Fc");
  EXPECT_EQ(ExchangeAddress(BrokerGeneration::kLegacy, "dlx", "topic.x"), "/exchange/dlx/topic.x");
  // An empty routing key drops the last segment together with its slash, in both generations.
  EXPECT_EQ(ExchangeAddress(BrokerGeneration::kLegacy, "dlx", ""), "/exchange/dlx");
  EXPECT_EQ(ExchangeAddress(BrokerGeneration::kNative, "d x", "k/1"), "/exchanges/d%20x/k%2F1");
  EXPECT_EQ(ExchangeAddress(BrokerGeneration::kNative, "dlx", ""), "/exchanges/dlx");
}

TEST(AddressTest, TenantFromVHost) {
  EXPECT_EQ(TenantFromVHost("hx-server-"), "");
  EXPECT_EQ(TenantFromVHost("hx-server-acme"), "acme");
  // The prefix counts only with its final dash. Without it the vhost name comes back unchanged,
  // whereas the bare prefix "hx-server-" gives an empty tenant.
  EXPECT_EQ(TenantFromVHost("hx-server"), "hx-server");
  EXPECT_EQ(TenantFromVHost("hx-serverx"), "hx-serverx");
}

TEST(AddressTest, TruncateDLQDetails) {
  // Each line is trimmed, blank lines are dropped and the remainder is joined with "; ", giving
  // one line of text.
  EXPECT_EQ(TruncateDLQDetails("  first line \n\n   second\t\n"), "first line; second");
  EXPECT_EQ(TruncateDLQDetails(" \n \n\t"), "");
  std::string exact(512, 'a');
  EXPECT_EQ(TruncateDLQDetails(exact), exact);
  // The limit of 512 bytes applies to the text before the dots, so a shortened result can be 515
  // bytes long. Exactly 512 bytes pass without dots.
  EXPECT_EQ(TruncateDLQDetails(std::string(600, 'b')), std::string(512, 'b') + "...");
  // A two-byte character across the 512-byte mark is left out whole, not split.
  std::string utf8 = std::string(511, 'c') + "\xC3\xA9" + "tail";
  // The 511 letters plus two bytes would make 513, so the cut moves back to 511 and the result is
  // 514 bytes with the dots.
  EXPECT_EQ(TruncateDLQDetails(utf8), std::string(511, 'c') + "...");
  // A four-byte character ending exactly at 512 bytes stays whole.
  std::string emoji = std::string(508, 'd') + "\xF0\x9F\x98\x80" + "x";
  EXPECT_EQ(TruncateDLQDetails(emoji), std::string(508, 'd') + "\xF0\x9F\x98\x80...");
}

TEST(DecodeTest, ReadsIdAnnotationsAndFirstDataSection) {
  proton::message m;
  m.id(proton::message_id(std::string("abc")));
  m.message_annotations().put(proton::symbol("x-trace-chain"), proton::value(std::string("t1")));
  m.message_annotations().put(proton::symbol("x-routing-key"), proton::value(std::string("rk")));
  m.message_annotations().put(proton::symbol("x-not-before"), proton::value(std::uint32_t{42}));
  m.body(proton::binary(std::string("payload")));
  // With inferred set, proton encodes a binary body as a data section instead of a value section,
  // and the data section is what DecodeMessage reads.
  m.inferred(true);
  auto in = DecodeMessage(m);
  EXPECT_EQ(in.message_id, "abc");
  EXPECT_EQ(in.trace, "t1");
  EXPECT_EQ(in.routing_key, "rk");
  EXPECT_FALSE(in.publisher_topic.has_value());
  EXPECT_EQ(in.not_before.kind, NotBeforeValue::Kind::kInteger);
  EXPECT_EQ(in.not_before.value, 42);
  EXPECT_EQ(in.data, "payload");

  proton::message v;  // a value section, a numeric id and a text not-before
  v.id(proton::message_id(std::uint64_t{7}));
  v.body(proton::value(std::string("a value")));
  v.message_annotations().put(proton::symbol("x-not-before"), proton::value(std::string("42")));
  v.message_annotations().put(proton::symbol("x-queue-publisher-topic"), proton::value(5));
  auto vin = DecodeMessage(v);
  // A numeric id is not converted to text; it reads as no id.
  EXPECT_FALSE(vin.message_id.has_value());
  EXPECT_FALSE(vin.data.has_value());
  // The text "42" is not parsed as a number. It is kept apart from kAbsent, so that NotBefore can
  // report a wrong type differently from a missing annotation.
  EXPECT_EQ(vin.not_before.kind, NotBeforeValue::Kind::kUnsupported);
  // For a text annotation there is no such distinction: a value of the wrong type reads as absent.
  EXPECT_FALSE(vin.publisher_topic.has_value());

  proton::message n;
  n.message_annotations().put(proton::symbol("x-not-before"), proton::value(std::int64_t{-5}));
  // Signed values keep their sign, and both 32-bit unsigned and 64-bit signed integers are
  // accepted.
  EXPECT_EQ(DecodeMessage(n).not_before.value, -5);
}

// An annotations section the client library cannot read (here a key that is a boolean) holds
// none of the annotations: the message still reads, its id and body with it.
TEST(DecodeTest, UnreadableAnnotationsReadAsAbsent) {
  proton::message m;
  m.id(proton::message_id(std::string("abc")));
  m.body(proton::binary(std::string("payload")));
  m.inferred(true);
  std::vector<char> wire;
  m.encode(wire);
  // Message annotations: the map {k: true, true: "x"}.
  const char annotations[] = {0x00, 0x53, 0x72, static_cast<char>(0xc1), 0x09, 0x04,
                              static_cast<char>(0xa3), 0x01, 'k', 0x41, 0x41,
                              static_cast<char>(0xa1), 0x01, 'x'};
  // AMQP places message annotations ahead of the properties and the body, so the section is
  // spliced in at the front of the encoded message.
  wire.insert(wire.begin(), std::begin(annotations), std::end(annotations));
  proton::message read;
  read.decode(wire);
  IncomingMessage in;
  ASSERT_NO_THROW(in = DecodeMessage(read));
  EXPECT_EQ(in.message_id, "abc");
  EXPECT_EQ(in.data, "payload");
  EXPECT_FALSE(in.trace.has_value());
  EXPECT_EQ(in.not_before.kind, NotBeforeValue::Kind::kAbsent);
}

// Builds a message whose settlements are appended to `settled` and always succeed. The vector is
// held by pointer, so it must outlive the message. Leaving `publish` empty gives a message without
// a dead-letter exchange.
RabbitMessage Make(IncomingMessage in, std::vector<Settlement>* settled,
                   RabbitMessage::PublishFn publish = {}) {
  return RabbitMessage(std::move(in), "id-1", "acme", "jobs",
                       [settled](Settlement s) -> hx::Status {
                         settled->push_back(s);
                         return {};
                       },
                       std::move(publish));
}

TEST(RabbitMessageTest, TopicNotBeforeAndSettlement) {
  std::vector<Settlement> settled;
  IncomingMessage both;
  both.publisher_topic = "pub";
  both.routing_key = "rk";
  // The publisher topic wins over the routing key; with neither, the topic is "unknown".
  EXPECT_EQ(Make(both, &settled).Topic(), "pub");
  IncomingMessage rk;
  rk.routing_key = "rk";
  EXPECT_EQ(Make(rk, &settled).Topic(), "rk");
  IncomingMessage none;
  auto m = Make(none, &settled);
  EXPECT_EQ(m.Topic(), "unknown");
  EXPECT_EQ(m.Trace(), "");
  EXPECT_EQ(m.NotBefore().error().message(),
            "message does not contain an 'x-not-before' annotation");
  IncomingMessage bad;
  bad.not_before.kind = NotBeforeValue::Kind::kUnsupported;
  EXPECT_EQ(Make(bad, &settled).NotBefore().error().message(),
            "'x-not-before' annotation has an unsupported type");

  EXPECT_FALSE(m.HasDLQ());
  // Success here means only that there was nothing to do: no settlement is recorded, so the
  // message can still be settled below.
  EXPECT_TRUE(m.SendToDLQ({"r", "d"}).has_value());  // no dead-letter exchange: nothing
  EXPECT_TRUE(settled.empty());
  EXPECT_TRUE(m.Nack().has_value());
  // The second settlement fails before it reaches the callback, which is why the list below holds
  // just the release from Nack.
  EXPECT_FALSE(m.Ack().has_value());  // settled once only
  EXPECT_THAT(settled, ::testing::ElementsAre(Settlement::kRelease));
}

TEST(RabbitMessageTest, SendToDLQPassesPayloadAndTopic) {
  std::vector<Settlement> settled;
  IncomingMessage in;
  in.routing_key = "orders";
  in.data = "body";
  std::string seen;
  auto m = Make(in, &settled, [&](const messaging::Message& msg, const messaging::DLQReason& r) {
    seen = msg.Topic() + "|" + msg.Data() + "|" + r.Reason;
    return hx::Status{};
  });
  EXPECT_TRUE(m.HasDLQ());
  ASSERT_TRUE(m.SendToDLQ({"failed", "x"}).has_value());
  EXPECT_EQ(seen, "orders|body|failed");
  EXPECT_TRUE(settled.empty());  // the caller accepts afterwards
}

TEST(ConsumerOptionsTest, Prefetch) {
  ConsumerSettings s;
  WithPrefetch(0)(s);
  // A prefetch of zero ends up as 50 credits, since a receiver with no credit would get no
  // deliveries.
  EXPECT_EQ(s.initial_credits, 50);
  WithPrefetch(200)(s);
  EXPECT_EQ(s.initial_credits, 200);
}

TEST(QueueInfoTest, FromManagementJson) {
  auto info = QueueInfoFromJson(
      R"({"type":"quorum","arguments":{"x-single-active-consumer":true},"consumers":2,"messages":9})",
      "hx-server-a", "jobs");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(messaging::ToJson(*info),
            R"({"host":"hx-server-a","name":"jobs","type":"quorum","is_serial":true,"consumer_count":2,"message_count":9})");
  auto plain = QueueInfoFromJson(R"({"type":"classic","arguments":{}})", "v", "q");
  // Without the x-single-active-consumer argument a queue counts as not serial.
  EXPECT_FALSE(plain->IsSerial);
}

TEST(MultiConsumerTest, RefusesMissingOptions) {
  // The checks run in a fixed order: options, then tenants monitor, then manager. Each step below
  // supplies one more item to reach the next refusal.
  EXPECT_EQ(NewMultiConsumer({}, nullptr).error().message(), "must provide a non-nil options");
  MultiConsumerOptions o;
  EXPECT_EQ(NewMultiConsumer({}, &o).error().message(), "must provide a valid tenants monitor");
  o.TenantsMonitor = std::make_shared<tenants::TenantMonitor>(tenants::MonitorConfig{}, nullptr,
                                                              log::Logger());
  EXPECT_EQ(NewMultiConsumer({}, &o).error().message(), "must provide a valid manager");
}

}  // namespace
}  // namespace hx::orchestrator::rabbitmq
