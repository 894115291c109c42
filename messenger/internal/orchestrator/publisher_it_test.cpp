#include "messenger/internal/orchestrator/publisher.h"

#include <thread>

#include "pkg/errors/testing.h"
#include "pkg/etcd/testing/private_etcd.h"
#include "pkg/testenv/testenv.h"
#include "proto/pb/network.pb.h"

namespace hx::messenger::orchestrator {
namespace {

// The records live under fixed prefixes that every messenger shares, and ClearDeletedNetworks
// deletes every published network it is not told of: on a shared server these tests would
// delete other tests' networks (and theirs would be deleted by other messengers), and the node
// record would be an instance other tests' networkers deliver to. So each test has an etcd
// server of its own.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_START_PRIVATE_ETCD(etcd_server_, addr);
    config_.services.etcd.endpoints = {addr};
    config_.orchestrator = "etcd";
    auto client = MakeEtcdClient(config_);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = *client;
  }
  // Network ids unique to this run.
  std::string Id(int n) {
    static const std::string run = hx::testenv::UniqueName("n");
    return run + "-" + std::to_string(n);
  }
  std::optional<hx::etcd::KeyValue> Key(const std::string& key) {
    auto got = client_->Get(key);
    if (!got || got->kvs.empty()) return std::nullopt;
    return got->kvs[0];
  }
  hx::etcd::testing::PrivateServer etcd_server_;
  config::Config config_;
  std::shared_ptr<hx::etcd::Client> client_;
};

TEST_F(PublisherTest, NetworksArePublishedReindexedAndRemoved) {
  auto etcd = NewEtcd(client_);
  network::Network n{Id(1), "default", "\\\\srv\\share", 7};
  HX_ASSERT_OK(etcd->RegisterNetwork(n));
  auto kv = Key(kNetworksPrefix + n.network_id);
  ASSERT_TRUE(kv.has_value());
  ::network::NetworkFolder folder;
  ASSERT_TRUE(folder.ParseFromString(kv->value));
  EXPECT_EQ(folder.network_id(), n.network_id);
  EXPECT_EQ(folder.tenant(), "default");
  EXPECT_EQ(folder.path(), "\\\\srv\\share");
  EXPECT_EQ(folder.sync_ts(), 7);
  EXPECT_FALSE(folder.has_os_auth());
  EXPECT_EQ(kv->lease, 0);

  HX_ASSERT_OK(etcd->ReindexNetwork(n));
  EXPECT_GT(Key(kNetworksPrefix + n.network_id)->mod_revision, kv->mod_revision);
  HX_ASSERT_OK(etcd->RemoveNetwork(n));
  EXPECT_FALSE(Key(kNetworksPrefix + n.network_id).has_value());
}

TEST_F(PublisherTest, ClearDeletedKeepsOnlyLiveNetworks) {
  auto etcd = NewEtcd(client_);
  network::LiveNetworks live;
  live.Add({Id(2), "t", "p", 1});
  HX_ASSERT_OK(etcd->RegisterNetwork({Id(2), "t", "p", 1}));
  HX_ASSERT_OK(etcd->RegisterNetwork({Id(3), "t", "p", 1}));
  HX_ASSERT_OK(etcd->ClearDeletedNetworks(live));
  EXPECT_TRUE(Key(kNetworksPrefix + Id(2)).has_value());
  EXPECT_FALSE(Key(kNetworksPrefix + Id(3)).has_value());
  HX_ASSERT_OK(etcd->RemoveNetwork({Id(2), "t", "p", 1}));
}

TEST_F(PublisherTest, NodeRecordComesBackWithTheSameIdAfterLeaseLoss) {
  EtcdOptions options;
  options.lease_ttl = std::chrono::seconds(5);
  options.first_backoff = std::chrono::milliseconds(50);
  auto etcd = NewEtcd(client_, options);
  std::stop_source stop;
  HX_ASSERT_OK(etcd->Connect(stop.get_token(), "127.0.0.1:9000", "tok"));
  const std::string key = kNodesPrefix + etcd->NodeId();
  auto kv = Key(key);
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(kv->value, R"({"Addr":"127.0.0.1:9000","Token":"tok"})");
  ASSERT_NE(kv->lease, 0);

  HX_ASSERT_OK(client_->Revoke(kv->lease));  // the record disappears with its lease
  std::optional<hx::etcd::KeyValue> back;
  for (int i = 0; i < 100 && !(back && back->lease != kv->lease); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    back = Key(key);
  }
  ASSERT_TRUE(back.has_value());
  EXPECT_NE(back->lease, kv->lease);
  EXPECT_EQ(back->value, kv->value);
  stop.request_stop();
  HX_ASSERT_OK(etcd->Close());
  (void)client_->Revoke(back->lease);
}

TEST(PublisherFactoryTest, Choices) {
  config::Config c;
  c.orchestrator = "none";
  auto noop = New(c);
  ASSERT_TRUE(noop.has_value());
  HX_EXPECT_OK((*noop)->ReindexNetwork({"x", "", "", 0}));
  c.orchestrator = "zookeeper";
  EXPECT_THAT(New(c), hx::testing::ErrorText("unknown orchestrator"));
  c.orchestrator = "etcd";
  c.services.etcd.endpoints = {"127.0.0.1:2379"};
  c.services.etcd.tls.client_cert = "/x/cert.pem";
  EXPECT_THAT(New(c), hx::testing::ErrorIs(hx::kInvalidArgument));
}

}  // namespace
}  // namespace hx::messenger::orchestrator
