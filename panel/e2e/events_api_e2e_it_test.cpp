// The Events API and Etcd rows end to end: the Events API row's Start installs and starts the
// fixture's etcd through the wrapper, then the real messenger on eventsapi\config.yaml against
// that etcd and the test MongoDB-wire server; its node appears in etcd, and both rows' Stop end
// the processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "os/service_registry.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/scanner_rows.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/row_harness.h"
#include "panel/testing/scripted_screen.h"
#include "pkg/etcd/client.h"
#include "pkg/etcd/testing/private_server.h"
#include "pkg/testenv/testenv.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::os::ServiceState;
using namespace std::chrono_literals;

TEST(EventsApiRowEndToEnd, StartBringsUpEtcdAndMessenger) {
  HX_REQUIRE_SERVER(mongo, "HX_TEST_MONGO");
  HX_REQUIRE_SERVER(memcached, "HX_TEST_MEMCACHED");
  if (!fs::exists("/usr/bin/etcd")) {
    if (hx::testenv::InCi()) FAIL() << "the etcd program is missing";
    GTEST_SKIP() << "the etcd program is missing";
  }
  const int grpc_port = hx::etcd::testing::FreePort();
  int http_port = hx::etcd::testing::FreePort();  // the system may give the same port again
  for (int i = 0; http_port == grpc_port && i < 100; ++i) http_port = hx::etcd::testing::FreePort();
  testing::FixtureRoot root;
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(root.Root());
  SetInstallRoot(root.Root());
  root.PlaceNssm();
  const std::string etcd = root.PlaceEtcd();
  fs::create_directories(root.Native("eventsapi"));
  fs::create_symlink(HX_MESSENGER_PROGRAM, root.Native("eventsapi\\HX-EventsApi.exe"));
  root.Write(
      "eventsapi\\config.yaml",
      "max_workers: 2\nlog: {level: debug, path: " + root.Native("eventsapi\\logs") +
          ", filename: log.json}\nserver:\n  grpc: {addr: 127.0.0.1:" + std::to_string(grpc_port) +
          ", auth: {token: panel-e2e}}\n  http: {addr: "
          "127.0.0.1:" +
          std::to_string(http_port) +
          ", threshold: 100, auth: {token: panel-e2e}}\norchestrator: etcd\nservices:\n"
          "  memcache: {servers: [" +
          memcached + "]}\n  mongodb: {addr: \"" + mongo + "\"}\n  etcd: {endpoints: [" + etcd +
          "]}\n");

  testing::ScriptedScreen screen;
  testing::RecordedRows rows;
  ScopedPanelSystem scope({nullptr, nullptr, nullptr, nullptr, nullptr, &screen});
  HandlerScope handlers(&rows, nullptr);
  OnEventsApiInstall();
  OnEventsApiStart();
  ASSERT_EQ(screen.Boxes().size(), 2u);
  for (const auto& box : screen.Boxes()) EXPECT_EQ(box.text, "Service installed OK.");

  auto client = hx::etcd::Client::New({.endpoints = {etcd}});
  ASSERT_TRUE(client);
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto got = (*client)->Get("/services/event-api/nodes/", {.prefix = true});
        if (!got) return false;
        for (const auto& kv : got->kvs)
          if (kv.value.find("127.0.0.1:" + std::to_string(grpc_port)) != std::string::npos)
            return true;
        return false;
      },
      30s))
      << "no messenger node in etcd";
  rows.RefreshStatus();
  EXPECT_EQ(rows[RowKey::EventsApi].text, kRunningService);
  EXPECT_EQ(rows[RowKey::Etcd].text, kRunningService);

  OnEventsApiStop();
  OnEtcdStop();
  auto& services = hx::os::DefaultServiceRegistry();
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return *services.State("hxeventsapi") == ServiceState::kStopped; }, 10s));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return *services.State("hxetcd") == ServiceState::kStopped; }, 10s));
  fs::current_path(saved_cwd);
  SetInstallRoot("");
}

}  // namespace
}  // namespace Nelvor::Sync
