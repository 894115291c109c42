#include "scanner/networker/report/plugin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace hx::scanner::networker::report {
namespace {

TEST(MetricsPluginTest, ServesTheReportAtMetrics) {
  config::Config cfg;
  cfg.Etcd.Password = "secret-pw";
  auto metrics = NewMetrics({.network = {"net-9", "/share", ""}, .config = NewConfig(cfg)});
  event::Item item;
  item.set_action(event::CREATE);
  metrics->AddItem(item);

  auto web = management::NewWeb("127.0.0.1:0",
                                {management::WithPlugin(std::make_shared<MetricsPlugin>(metrics))});
  ASSERT_TRUE(web);
  WebServer server(std::move(*web));
  std::thread serving([&] { EXPECT_TRUE(server.Run()); });
  while (server.Web().Port() == 0) std::this_thread::yield();

  httplib::Client c("127.0.0.1", server.Web().Port());
  auto res = c.Get("/metrics/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  auto doc = nlohmann::json::parse(res->body);
  EXPECT_EQ(doc["id"], "net-9");
  EXPECT_EQ(doc["lifetime"]["create_files"], 1);
  EXPECT_EQ(doc["config"]["etcd"]["auth_enabled"], true);
  EXPECT_EQ(res->body.find("secret-pw"), std::string::npos);
  EXPECT_EQ(c.Get("/metrics")->status, 301);

  EXPECT_TRUE(server.Shutdown());
  serving.join();
}

}  // namespace
}  // namespace hx::scanner::networker::report
