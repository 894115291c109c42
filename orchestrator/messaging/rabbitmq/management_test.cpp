#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <proton/annotation_key.hpp>
#include <proton/binary.hpp>
#include <proton/codec/map.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/null.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/session.hpp>
#include <proton/target.hpp>
#include <proton/source.hpp>
#include <proton/work_queue.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "orchestrator/logger/logger.h"
#include "orchestrator/messaging/rabbitmq/management.h"
#include "orchestrator/messaging/rabbitmq/rabbitmq.h"
#include "pkg/errors/testing.h"

namespace hx::orchestrator::rabbitmq {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using hx::testing::ErrorIs;
using ::testing::StartsWith;

// ---- request and reply forms ----

bool Contains(const std::vector<char>& bytes, std::initializer_list<unsigned char> seq) {
  std::vector<char> needle(seq.begin(), seq.end());
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

TEST(ManagementFormTest, RequestCarriesMethodPathReplyToAndANullValueBody) {
  proton::message m = ManagementRequest("id-1", "GET", "/queues/a%20b");
  EXPECT_EQ(proton::get<std::string>(m.id()), "id-1");
  EXPECT_EQ(m.subject(), "GET");
  EXPECT_EQ(m.to(), "/queues/a%20b");
  EXPECT_EQ(m.reply_to(), "$me");
  // Without help the client library leaves the body section out, even for a null body.
  proton::message copy = m;
  std::vector<char> bytes;
  copy.encode(bytes);
  EXPECT_FALSE(Contains(bytes, {0x00, 0x53, 0x77}));
  // As sent, the body is an amqp-value section (descriptor 0x77) holding null (0x40), once.
  PutNullBodyIfEmpty(copy);
  PutNullBodyIfEmpty(copy);
  bytes.clear();
  copy.encode(bytes);
  EXPECT_TRUE(Contains(bytes, {0x00, 0x53, 0x77, 0x40}));
  EXPECT_EQ(bytes.back(), 0x40);
  EXPECT_FALSE(Contains(bytes, {0x77, 0x40, 0x40}));
  // A body that is there stays as it is.
  proton::message with_body = ManagementRequest("id-2", "PUT", "/queues/q");
  with_body.body(proton::value(std::string("x")));
  PutNullBodyIfEmpty(with_body);
  EXPECT_EQ(proton::get<std::string>(with_body.body()), "x");
}

proton::message Reply(const std::string& status, const proton::value& body) {
  proton::message m;
  m.subject(status);
  m.body(body);
  return m;
}

TEST(ManagementFormTest, QueueInfoFromReply) {
  std::map<std::string, proton::value> args{{"x-single-active-consumer", proton::value(true)},
                                            {"x-queue-type", proton::value(std::string("quorum"))}};
  std::map<std::string, proton::value> body{
      {"type", proton::value(std::string("quorum"))},
      {"arguments", proton::value(args)},
      {"consumer_count", proton::value(std::uint32_t{3})},
      {"message_count", proton::value(std::uint64_t{1ULL << 40})}};
  auto info = QueueInfoFromReply(Reply("200", proton::value(body)), "hx-server-a", "jobs");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Host, "hx-server-a");
  EXPECT_EQ(info->Name, "jobs");
  EXPECT_EQ(info->Type, "quorum");
  EXPECT_TRUE(info->IsSerial);
  EXPECT_EQ(info->ConsumerCount, 3u);
  EXPECT_EQ(info->MessageCount, 1ULL << 40);

  // Without the argument, or with it not a boolean, the queue is not serial.
  for (const auto& a : {std::map<std::string, proton::value>{},
                        std::map<std::string, proton::value>{
                            {"x-single-active-consumer", proton::value(std::string("true"))}}}) {
    body["arguments"] = proton::value(a);
    auto plain = QueueInfoFromReply(Reply("200", proton::value(body)), "v", "q");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->IsSerial);
  }
  EXPECT_THAT(QueueInfoFromReply(Reply("200", proton::value(std::string("x"))), "v", "q"),
              ErrorIs(hx::kCorrupt));
}

TEST(ManagementFormTest, QueueInfoFromJson) {
  auto info = QueueInfoFromJson(
      R"({"type":"classic","arguments":{"x-single-active-consumer":true},"consumers":2,"messages":9})",
      "v", "q");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->IsSerial);
  EXPECT_EQ(info->ConsumerCount, 2u);
  EXPECT_EQ(info->MessageCount, 9u);
  EXPECT_FALSE(QueueInfoFromJson(R"({"type":"classic","arguments":{}})", "v", "q")->IsSerial);
  EXPECT_THAT(QueueInfoFromJson("not json", "v", "q"), ErrorIs(hx::kCorrupt));
  // A count that is no whole number its field holds is a broken description, not a number made
  // up from it (a count past 64 bits is read as a floating-point number).
  for (const char* counts :
       {R"("consumers":211111111111111111111111111111)", R"("consumers":4294967296)",
        R"("consumers":-1)", R"("messages":18446744073709551616)", R"("messages":2.5)",
        R"("consumers":"2")"}) {
    SCOPED_TRACE(counts);
    EXPECT_THAT(QueueInfoFromJson(std::string(R"({"type":"classic",)") + counts + "}", "v", "q"),
                ErrorIs(hx::kCorrupt));
  }
  auto largest =
      QueueInfoFromJson(R"({"consumers":4294967295,"messages":18446744073709551615})", "v", "q");
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->ConsumerCount, 4294967295u);
  EXPECT_EQ(largest->MessageCount, 18446744073709551615u);
}

// ---- an in-process peer that speaks the native generation's management ----

struct PeerQueue {
  std::string type = "classic";
  std::map<std::string, proton::value> arguments;
  std::uint32_t consumers = 0;
  std::uint64_t messages = 0;
};

struct SeenLink {
  std::string name;
  std::string address;  // the node: target of the client's sender, source of its receiver
  bool client_sends = false;
  bool paired = false;
  int session = 0;  // sessions numbered in the order the peer saw them
};

struct SeenRequest {
  std::string method;
  std::string to;
  std::string reply_to;
  bool string_id = false;
  bool presettled = false;
};

class Peer : public proton::messaging_handler, public proton::listen_handler {
 public:
  explicit Peer(std::string version, bool refuse_management = false)
      : version_(std::move(version)), refuse_(refuse_management), container_(*this) {
    listener_ = container_.listen("127.0.0.1:0", static_cast<proton::listen_handler&>(*this));
    thread_ = std::thread([this] { container_.run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return port_ != 0 || listen_failed_; });
  }
  ~Peer() override {
    container_.stop();
    thread_.join();
  }

  std::string Url() const { return "amqp://127.0.0.1:" + std::to_string(port_); }
  void AddQueue(const std::string& name, PeerQueue q) {
    std::lock_guard lock(mu_);
    queues_[name] = std::move(q);
  }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::vector<SeenLink> Links() {
    std::lock_guard lock(mu_);
    return links_;
  }
  // Waits until every connection the client opened has been closed again.
  bool AllClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return opened_ > 0 && closed_ == opened_; });
  }
  int Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  // listen_handler
  void on_open(proton::listener& l) override {
    std::lock_guard lock(mu_);
    port_ = l.port();
    cv_.notify_all();
  }
  void on_error(proton::listener&, const std::string&) override {
    std::lock_guard lock(mu_);
    listen_failed_ = true;
    cv_.notify_all();
  }
  proton::connection_options on_accept(proton::listener&) override {
    return proton::connection_options().handler(*this);
  }

  // messaging_handler
  void on_connection_open(proton::connection& c) override {
    {
      std::lock_guard lock(mu_);
      ++opened_;
    }
    // The broker names itself in its open frame.
    std::map<proton::symbol, proton::value> props{
        {proton::symbol("product"), proton::value(std::string("RabbitMQ"))},
        {proton::symbol("version"), proton::value(version_)}};
    c.open(proton::connection_options().properties(props));
  }
  void on_connection_close(proton::connection&) override { Closed(); }
  void on_transport_error(proton::transport&) override {}
  void on_receiver_open(proton::receiver& r) override {
    Seen(r.name(), r.target().address(), true, r.properties(), r.session());
    if (refuse_ && r.target().address() == "/management") {
      r.session().close(proton::error_condition("amqp:invalid-field", "refused"));
      return;
    }
    r.open(proton::receiver_options().auto_accept(false));
  }
  void on_sender_open(proton::sender& s) override {
    Seen(s.name(), s.source().address(), false, s.properties(), s.session());
    s.open();
  }
  void on_message(proton::delivery& d, proton::message& m) override {
    std::string target = d.receiver().target().address();
    if (target.starts_with("/queues/")) {
      Publication(d, m, target.substr(8));
      return;
    }
    SeenRequest seen{m.subject(), m.to(), m.reply_to(), m.id().type() == proton::STRING,
                     d.settled()};
    proton::message reply = Answer(seen.method, seen.to);
    reply.correlation_id(m.id());
    reply.properties().put("http:response", std::string("1.1"));
    {
      std::lock_guard lock(mu_);
      requests_.push_back(seen);
    }
    for (proton::sender s : d.session().senders())
      if (s.name() == d.receiver().name()) s.send(reply);
  }

 private:
  // A publication to a queue: "reject" rejects it, "release" releases it, "cut" closes the
  // connection the first time; anything else is accepted and kept as
  // "<queue>|<id>|<topic>|<trace>|<payload>".
  void Publication(proton::delivery& d, const proton::message& m, const std::string& queue) {
    if (queue == "reject") return d.reject();
    if (queue == "release") return d.release();
    {
      std::lock_guard lock(mu_);
      if (queue == "cut" && !cut_) {
        cut_ = true;
        d.connection().close(proton::error_condition("amqp:connection:forced", "cut"));
        return;
      }
      auto ann = [&](const char* key) {
        proton::annotation_key k{proton::symbol(key)};
        return m.message_annotations().exists(k)
                   ? proton::get<std::string>(m.message_annotations().get(k))
                   : std::string("<none>");
      };
      auto body = proton::get<proton::binary>(m.body());
      published_.push_back(queue + "|" + proton::get<std::string>(m.id()) + "|" +
                           ann("x-queue-publisher-topic") + "|" + ann("x-trace-chain") + "|" +
                           std::string(body.begin(), body.end()));
    }
    d.accept();
  }
  proton::message Answer(const std::string& method, const std::string& to) {
    std::lock_guard lock(mu_);
    proton::message reply;
    std::string rest = to.starts_with("/queues/") ? to.substr(8) : "";
    bool purge = rest.ends_with("/messages");
    if (purge) rest.resize(rest.size() - 9);
    std::string name;
    for (std::size_t i = 0; i < rest.size(); ++i) {  // percent-decoding of the segment
      if (rest[i] == '%' && i + 2 < rest.size()) {
        name += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        name += rest[i];
      }
    }
    auto it = queues_.find(name);
    if (it == queues_.end() || (method != "GET" && !(method == "DELETE" && purge))) {
      reply.subject(it == queues_.end() ? "404" : "405");
      reply.body(proton::value("queue '" + name + "' in vhost 'hx-server-t' not found"));
      return reply;
    }
    reply.subject("200");
    std::map<std::string, proton::value> body;
    if (purge) {
      body["message_count"] = proton::value(it->second.messages);
      it->second.messages = 0;
    } else {
      body["type"] = proton::value(it->second.type);
      body["arguments"] = proton::value(it->second.arguments);
      body["consumer_count"] = proton::value(it->second.consumers);
      body["message_count"] = proton::value(it->second.messages);
      body["name"] = proton::value(name);
    }
    reply.body(proton::value(body));
    return reply;
  }
  void Seen(const std::string& name, const std::string& address, bool client_sends,
            const std::map<proton::symbol, proton::value>& props, proton::session session) {
    bool paired = false;
    if (auto it = props.find(proton::symbol("paired"));
        it != props.end() && it->second.type() == proton::BOOLEAN)
      paired = proton::get<bool>(it->second);
    // Sessions stay on the peer's own thread; the test sees their numbers.
    auto it = std::find(sessions_.begin(), sessions_.end(), session);
    int number = static_cast<int>(it - sessions_.begin());
    if (it == sessions_.end()) sessions_.push_back(session);
    std::lock_guard lock(mu_);
    links_.push_back({name, address, client_sends, paired, number});
  }
  void Closed() {
    std::lock_guard lock(mu_);
    ++closed_;
    cv_.notify_all();
  }

  const std::string version_;
  const bool refuse_;
  proton::container container_;
  proton::listener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  bool listen_failed_ = false;
  int opened_ = 0, closed_ = 0;
  std::map<std::string, PeerQueue> queues_;
  std::vector<SeenRequest> requests_;
  std::vector<SeenLink> links_;
  std::vector<std::string> published_;
  bool cut_ = false;
  std::vector<proton::session> sessions_;  // the peer's thread only
};

class NodeManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    previous_ = log::Default();
    log::SetDefault(log::Logger(sink_));
    PeerQueue serial;
    serial.type = "quorum";
    serial.arguments["x-single-active-consumer"] = proton::value(true);
    serial.consumers = 2;
    serial.messages = 7;
    peer_.AddQueue("serial q", serial);
    peer_.AddQueue("plain", PeerQueue{});
  }
  void TearDown() override {
    (void)manager_->Close();
    log::SetDefault(previous_);
  }

  Peer peer_{"4.1.0"};
  std::shared_ptr<AmqpManager> manager_ =
      std::make_shared<AmqpManager>(peer_.Url(), ManagementApi{}, ReconnectPolicy{.max_attempts = 0});
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger previous_;
};

TEST_F(NodeManagementTest, InfoAsksTheNodeOverAPairedLinkPairAndClosesEverything) {
  auto info = NewQueue("t", "serial q", manager_)->Info({});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Host, "hx-server-t");
  EXPECT_EQ(info->Name, "serial q");
  EXPECT_EQ(info->Type, "quorum");
  EXPECT_TRUE(info->IsSerial);
  EXPECT_EQ(info->ConsumerCount, 2u);
  EXPECT_EQ(info->MessageCount, 7u);
  auto plain = NewQueue("t", "plain", manager_)->Info({});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->IsSerial);
  EXPECT_EQ(plain->Type, "classic");

  auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].to, "/queues/serial%20q");
  EXPECT_EQ(requests[0].reply_to, "$me");
  EXPECT_TRUE(requests[0].string_id);
  EXPECT_TRUE(requests[0].presettled);

  // Per call: one sender and one receiver on "/management", one name, one session, paired.
  auto links = peer_.Links();
  ASSERT_EQ(links.size(), 4u);
  for (std::size_t i = 0; i < links.size(); i += 2) {
    EXPECT_EQ(links[i].address, "/management");
    EXPECT_EQ(links[i + 1].address, "/management");
    EXPECT_NE(links[i].client_sends, links[i + 1].client_sends);
    EXPECT_EQ(links[i].name, links[i + 1].name);
    EXPECT_EQ(links[i].session, links[i + 1].session);
    EXPECT_TRUE(links[i].paired && links[i + 1].paired);
  }
  EXPECT_EQ(peer_.Opened(), 2);
  EXPECT_TRUE(peer_.AllClosed());
}

TEST_F(NodeManagementTest, PurgeLogsTheAmountRemoved) {
  auto q = NewQueue("t", "serial q", manager_);
  ASSERT_TRUE(q->Purge({}).has_value());
  EXPECT_TRUE(sink_->Has("Purged queue", "amount", "7"));
  EXPECT_TRUE(sink_->Has("Purged queue", "queue", "serial q"));
  // Purging the now empty queue succeeds and removes nothing.
  ASSERT_TRUE(q->Purge({}).has_value());
  EXPECT_TRUE(sink_->Has("Purged queue", "amount", "0"));
  auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].to, "/queues/serial%20q/messages");
  EXPECT_TRUE(peer_.AllClosed());
}

TEST_F(NodeManagementTest, UnknownQueueErrors) {
  auto info = NewQueue("t", "absent", manager_)->Info({});
  ASSERT_FALSE(info.has_value());
  EXPECT_THAT(info.error().message(), StartsWith("failed to get load queue info\n"));
  EXPECT_THAT(info.error().message(), HasSubstr("404"));
  EXPECT_TRUE(hx::is(info.error(), hx::kNotFound));

  auto purge = NewQueue("t", "absent", manager_)->Purge({});
  ASSERT_FALSE(purge.has_value());
  EXPECT_THAT(purge.error().message(), StartsWith("failed to purge queue\n"));
  EXPECT_FALSE(sink_->Has("Purged queue"));

  // The manager's own question returns the broker's answer unchanged.
  auto direct = manager_->QueueInfo("hx-server-t", "absent");
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(hx::is(direct.error(), hx::kNotFound));
  EXPECT_THAT(direct.error().message(), Not(HasSubstr("failed to get")));
  auto found = manager_->QueueInfo("hx-server-t", "plain");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Host, "hx-server-t");
  EXPECT_TRUE(peer_.AllClosed());
}

// Links and connections opened and closed in quick succession, their last holders let go on the
// caller's thread while the connection's loop is still shutting down.
TEST_F(NodeManagementTest, ManyShortLivedSessions) {
  Publisher publisher(manager_);
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(NewQueue("t", "plain", manager_)->Info({}).has_value());
    ASSERT_TRUE(publisher.Publish({}, {"jobs", "t", "m", "", "", "x"}).has_value());
    publisher.Close();
  }
  EXPECT_TRUE(peer_.AllClosed());
}

TEST(NodeManagementFailureTest, ARefusedManagementNodeAndAnUnreachableBroker) {
  Peer peer("4.0.2", /*refuse_management=*/true);
  auto manager = std::make_shared<AmqpManager>(peer.Url(), ManagementApi{},
                                               ReconnectPolicy{.max_attempts = 0});
  auto info = NewQueue("t", "q", manager)->Info({});
  ASSERT_FALSE(info.has_value());
  EXPECT_THAT(info.error().message(), StartsWith("failed to get RabbitMQ management\n"));
  EXPECT_THAT(info.error().message(), HasSubstr("refused"));
  // Purge returns the cause as it is.
  auto purge = NewQueue("t", "q", manager)->Purge({});
  ASSERT_FALSE(purge.has_value());
  EXPECT_THAT(purge.error().message(), Not(HasSubstr("failed to")));
  EXPECT_TRUE(peer.AllClosed());
  (void)manager->Close();

  AmqpManager closed("amqp://127.0.0.1:1", ManagementApi{}, ReconnectPolicy{.max_attempts = 0});
  auto none = closed.QueueInfo("hx-server-t", "q");
  EXPECT_FALSE(none.has_value());
}

TEST(NodeManagementFailureTest, ALegacyBrokerIsAskedOverHttp) {
  Peer peer("3.13.7");
  {
    auto conn = OpenConnection({}, peer.Url(), "hx-server-t", ReconnectPolicy{.max_attempts = 0});
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*conn)->Generation(), BrokerGeneration::kLegacy);
    (*conn)->Close();
  }
  // An HTTP API where nothing listens: the question goes there, not to the node.
  auto manager = std::make_shared<AmqpManager>(
      peer.Url(), ManagementApi{"http://127.0.0.1:1", "u", "p"}, ReconnectPolicy{.max_attempts = 0});
  auto info = NewQueue("t", "q", manager)->Info({});
  ASSERT_FALSE(info.has_value());
  EXPECT_THAT(info.error().message(), StartsWith("failed to get load queue info\n"));
  EXPECT_TRUE(peer.Links().empty());
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_TRUE(peer.AllClosed());
  (void)manager->Close();
}

TEST(PublisherOutcomeTest, OutcomesAndFailuresOfAPublication) {
  Peer peer("4.1.0");
  auto manager = std::make_shared<AmqpManager>(peer.Url(), ManagementApi{},
                                               ReconnectPolicy{.max_attempts = 0});
  Publisher publisher(manager);
  ASSERT_TRUE(publisher.Publish({}, {"jobs", "t", "m-1", "tr", "tp", "x"}).has_value());
  ASSERT_TRUE(publisher.Publish({}, {"jobs", "t", "m-2", "", "", std::nullopt}).has_value());
  EXPECT_THAT(peer.Published(), ::testing::ElementsAre("jobs|m-1|tp|tr|x", "jobs|m-2|||"));

  // Rejected, or released: the error, and the publisher stays.
  auto rejected = publisher.Publish({}, {"reject", "t", "m-3", "", "", "y"});
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(hx::is(rejected.error(), kPublishFailed));
  EXPECT_THAT(rejected.error().message(), StartsWith("failed to publish the message\n"));
  auto released = publisher.Publish({}, {"release", "t", "m-4", "", "", "y"});
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().message(), "failed to publish the message");
  EXPECT_EQ(publisher.Cached(), 3u);
  EXPECT_FALSE(publisher.Publish({}, {"reject", "t", "m-5", "", "", "y"}).has_value());
  EXPECT_EQ(peer.Opened(), 3);  // the rejecting publisher was used again

  // The connection breaks under a send: the publisher is dropped and the next one connects.
  auto cut = publisher.Publish({}, {"cut", "t", "m-6", "", "", "z"});
  ASSERT_FALSE(cut.has_value());
  EXPECT_FALSE(hx::is(cut.error(), kPublishFailed));
  EXPECT_EQ(publisher.Cached(), 3u);
  ASSERT_TRUE(publisher.Publish({}, {"cut", "t", "m-7", "", "", "z"}).has_value());
  EXPECT_EQ(peer.Opened(), 5);
  EXPECT_EQ(publisher.Cached(), 4u);
  publisher.Close();
  EXPECT_EQ(publisher.Cached(), 0u);
  EXPECT_TRUE(peer.AllClosed());
  (void)manager->Close();
}

}  // namespace
}  // namespace hx::orchestrator::rabbitmq
