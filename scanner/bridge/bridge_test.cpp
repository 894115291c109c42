// scanner/bridge/bridge_test.cpp: the bridge's decisions that need no server.
#include <gtest/gtest.h>

#include "scanner/bridge/etcd_client.h"
#include "scanner/bridge/etcd_event_api.h"
#include "scanner/bridge/etcd_networker.h"

namespace hx::scanner::bridge {
namespace {

TEST(DecodeEventApiRecordTest, MembersMatchWithoutCase) {
  const struct {
    std::string json, addr, token;
  } kCases[] = {
      {R"({"Addr":"h:1","Token":"t"})", "h:1", "t"},
      {R"({"addr":"h:2","TOKEN":"u","Other":5})", "h:2", "u"},
      {R"({"Addr":"h:3"})", "h:3", ""},
      {R"({})", "", ""},
      {R"(null)", "", ""},
      {R"({"aDDr":"x","Addr":"exact"})", "exact", ""},
  };
  for (const auto& c : kCases) {
    auto got = DecodeEventApiRecord(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().message();
    EXPECT_EQ(got->Addr, c.addr) << c.json;
    EXPECT_EQ(got->Token, c.token) << c.json;
  }
  for (const char* bad : {"{", "not json", "[1,2]", R"({"Addr":5})", "\"text\""}) {
    auto got = DecodeEventApiRecord(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(hx::is(got.error(), kCorrupt)) << bad;
  }
}

TEST(EtcdClientOptionsTest, TlsWheneverAnyTlsSettingOrHttpsIsGiven) {
  const struct {
    const char* name;
    EtcdSettings settings;
    bool tls;
  } kCases[] = {
      {"plain", {.endpoints = {"127.0.0.1:2379"}}, false},
      {"http scheme", {.endpoints = {"http://127.0.0.1:2379"}}, false},
      {"only a CA", {.endpoints = {"h:1"}, .caCert = "/ca.pem"}, true},
      {"only a server name", {.endpoints = {"h:1"}, .serverName = "etcd"}, true},
      {"skip verify", {.endpoints = {"h:1"}, .insecureSkipVerify = true}, true},
      {"https endpoint", {.endpoints = {"https://h:1"}}, true},
      {"certificate and key",
       {.endpoints = {"h:1"}, .clientCert = "/c.pem", .clientKey = "/k.pem"},
       true},
  };
  for (const auto& c : kCases) {
    auto o = EtcdClientOptions(c.settings);
    ASSERT_TRUE(o) << c.name << ": " << o.error().message();
    EXPECT_EQ(o->tls.has_value(), c.tls) << c.name;
    if (o->tls) {
      EXPECT_EQ(o->tls->ca_file, c.settings.caCert) << c.name;
      EXPECT_EQ(o->tls->insecure_skip_verify, c.settings.insecureSkipVerify) << c.name;
    }
  }
}

TEST(EtcdClientOptionsTest, RefusesHalfMadeTlsAndNoEndpoints) {
  auto no_key = EtcdClientOptions({.endpoints = {"h:1"}, .clientCert = "/c.pem"});
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(hx::is(no_key.error(), kInvalidArgument));
  EXPECT_NE(no_key.error().message().find("etcd.tls.client_key"), std::string::npos);
  auto no_cert = EtcdClientOptions({.endpoints = {"h:1"}, .clientKey = "/k.pem"});
  ASSERT_FALSE(no_cert);
  EXPECT_NE(no_cert.error().message().find("etcd.tls.client_cert"), std::string::npos);
  auto none = EtcdClientOptions({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(hx::is(none.error(), hx::etcd::kNoEndpoints));
  EXPECT_EQ(none.error().message(), "etcdclient: no available endpoints");
}

TEST(EtcdClientOptionsTest, PasswordOnlyWithAUserName) {
  auto with = EtcdClientOptions({.endpoints = {"h:1"}, .username = "u", .password = ""});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->username, "u");
  auto without = EtcdClientOptions({.endpoints = {"h:1"}, .password = "pw"});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->password, "");
}

TEST(EtcdNetworkerTest, ClaimLeaseTtlOption) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds in, want;
  } kCases[] = {{10900ms, 10900ms}, {500ms, 500ms}, {0s, 10s}, {-1s, 10s}};
  for (const auto& c : kCases) {
    EtcdNetworker n("net", "m", hx::log::Default(), nullptr, {WithClaimLeaseTTL(c.in)});
    EXPECT_EQ(n.LeaseTimeout(), c.want) << c.in.count();
  }
}

}  // namespace
}  // namespace hx::scanner::bridge

namespace hx::scanner::bridge {
namespace {

TEST(EtcdSettingsOfTest, TakesEveryEtcdKey) {
  config::EtcdConfig etcd;
  etcd.Endpoints = {"https://e1:2379", "https://e2:2379"};
  etcd.Username = "user";
  etcd.Password = "pw";
  etcd.TLS.CaCert = "/ca.pem";
  etcd.TLS.ClientCert = "/c.pem";
  etcd.TLS.ClientKey = "/k.pem";
  etcd.TLS.ServerName = "etcd.local";
  etcd.TLS.InsecureSkipVerify = true;
  auto o = EtcdClientOptions(EtcdSettingsOf(etcd));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->endpoints, etcd.Endpoints);
  EXPECT_EQ(o->username, "user");
  EXPECT_EQ(o->password, "pw");
  ASSERT_TRUE(o->tls);
  EXPECT_EQ(o->tls->ca_file, "/ca.pem");
  EXPECT_EQ(o->tls->cert_file, "/c.pem");
  EXPECT_EQ(o->tls->key_file, "/k.pem");
  EXPECT_EQ(o->tls->server_name, "etcd.local");
  EXPECT_TRUE(o->tls->insecure_skip_verify);
}

}  // namespace
}  // namespace hx::scanner::bridge
