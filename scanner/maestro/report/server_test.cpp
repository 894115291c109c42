#include "scanner/maestro/report/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "scanner/maestro/conductor/conductor.h"

namespace hx::scanner::maestro {
namespace {

ReportServerOptions At(const std::string& addr, std::shared_ptr<Report> report) {
  ReportServerOptions o;
  o.addr = addr;
  o.report = std::move(report);
  return o;
}

TEST(ReportServer, PingAndMetrics) {
  auto port = FreePort();
  ASSERT_TRUE(port);
  auto report = NewReport("v0.2.0-x");
  report->SetIdentifier("node-9");
  auto server = NewReportServer(At("127.0.0.1:" + std::to_string(*port), report));
  ASSERT_TRUE(server) << server.error().message();
  hx::Status served;
  std::thread t([&] { served = (*server)->ListenAndServe(); });
  httplib::Client client("127.0.0.1", *port);
  auto ping = client.Get("/check/ping");
  for (int i = 0; i < 200 && !ping; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ping = client.Get("/check/ping");
  }
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");
  auto redirect = client.Get("/metrics");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/metrics/");
  auto metrics = client.Get("/metrics/");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->get_header_value("Content-Type").find("application/json"), std::string::npos);
  EXPECT_NE(metrics->body.find("\"identifier\":\"node-9\""), std::string::npos) << metrics->body;
  (*server)->Shutdown();
  t.join();
}

TEST(ReportServer, ShutdownBeforeServingEndsIt) {
  auto server = NewReportServer(At("127.0.0.1:0", NewReport("v")));
  ASSERT_TRUE(server);
  (*server)->Shutdown();
  EXPECT_TRUE((*server)->ListenAndServe());
  EXPECT_FALSE(NewReportServer(At("no-port", NewReport("v"))));
}

}  // namespace
}  // namespace hx::scanner::maestro
