#include "scanner/maestro/report/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace hx::scanner::maestro {
namespace {

network::NetworkFolder Folder(const std::string& id) {
  network::NetworkFolder f;
  f.set_network_id(id);
  f.set_path("\\\\srv\\" + id);
  f.mutable_os_auth()->set_password("secret-pw");
  return f;
}

TEST(Report, NodeThatNeverLed) {
  auto r = NewReport("v0.2.0-abc");
  r->SetIdentifier("node-1");
  r->AddError();
  const std::string text = r->Parse();
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"identifier", "version", "role", "errors",
                                            "networkers_started", "networkers_stopped",
                                            "networkers_re_indexed", "active_networker_list",
                                            "uptime"}));
  EXPECT_EQ(j["identifier"], "node-1");
  EXPECT_EQ(j["role"], "");
  EXPECT_EQ(j["errors"], 1);
  EXPECT_TRUE(j["active_networker_list"].is_array());
  EXPECT_TRUE(j["active_networker_list"].empty());
}

TEST(Report, NetworkersAndRestarts) {
  auto r = NewReport("v");
  r->NetworkerStarted(Folder("a"), "127.0.0.1:4000");
  r->NetworkerStopped("a");
  r->NetworkerStarted(Folder("a"), "127.0.0.1:4001");
  r->NetworkerStopped("missing");
  const std::string text = r->Parse();
  EXPECT_EQ(text.find("secret-pw"), std::string::npos);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["networkers_started"], 2);
  EXPECT_EQ(j["networkers_stopped"], 2);
  ASSERT_EQ(j["active_networker_list"].size(), 1u);
  const auto& item = j["active_networker_list"][0];
  EXPECT_EQ(item["id"], "a");
  EXPECT_EQ(item["path"], "\\\\srv\\a");
  EXPECT_EQ(item["__report_addr"], "127.0.0.1:4001");
  EXPECT_TRUE(item["uptime"].is_string());
}

TEST(Report, LeaderViewOfTheCluster) {
  auto r = NewReport("v");
  r->SetAsLeader();
  auto j = nlohmann::json::parse(r->Parse());
  EXPECT_EQ(j["role"], "leader");
  ASSERT_TRUE(j.contains("cluster_nodes"));
  EXPECT_TRUE(j["cluster_nodes"].is_null());
  r->AddNode("b");
  r->AddNode("a");
  r->AddNode("b");
  r->RemoveNode("b");
  r->RemoveNode("zz");
  r->AddNetworkReIndex();
  j = nlohmann::json::parse(r->Parse());
  EXPECT_EQ(j["cluster_nodes"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(j["networkers_re_indexed"], 1);
}

}  // namespace
}  // namespace hx::scanner::maestro
