// The Network Share Scanner and Etcd rows end to end: the fixture's etcd\etcd.exe runs Debian's
// etcd on loopback ports and a data folder of the test's own, the scanner's service runs the
// real maestro under the nssm stand-in; the scanner row's Start installs and starts etcd, then
// the scanner, whose node registers in that etcd; both rows' Stop end the processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/service_registry.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/scanner_rows.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/row_harness.h"
#include "panel/testing/scripted_screen.h"
#include "pkg/etcd/client.h"
#include "pkg/testenv/testenv.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::os::ServiceState;
using namespace std::chrono_literals;

TEST(ScannerRowsEndToEnd, StartRegistersEtcdAndTheScannerWhoseNodeAppearsInEtcd) {
  if (!fs::exists("/usr/bin/etcd")) {
    if (hx::testenv::InCi()) FAIL() << "the etcd program is missing";
    GTEST_SKIP() << "the etcd program is missing";
  }
  testing::FixtureRoot root;
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(root.Root());
  SetInstallRoot(root.Root());
  root.PlaceNssm();
  const std::string client_url = root.PlaceEtcd();
  // The scanner's program under its Windows name, as the wrapper runs Application as written.
  // The maestro ends when its first call finds no etcd, and the real service wrapper would start
  // it again; the stand-in wrapper starts it once, so the program waits (bounded) until the etcd
  // that the row has just started answers.
  root.PlaceScript("eventsapi\\HX-NSS_Maestro.exe",
                   "i=0\nuntil curl -sf -o /dev/null '" + client_url +
                       "/health'; do\n  i=$((i + 1)); [ $i -lt 600 ] || break; sleep 0.1\ndone\n"
                       "exec '" HX_MAESTRO_PROGRAM "' \"$@\"\n");
  root.Write("eventsapi\\maestro-config.yaml",
             "startup: {max_wait: 1s, min_nodes: 1}\nlease: {node_ttl: 2s, election_ttl: 2s}\n"
             "log: {level: debug, path: " +
                 root.Native("eventsapi\\logs") +
                 ", filename: log.json}\n"
                 "networker: {bin_path: /bin/false, config_path: /dev/null}\n"
                 "etcd: {endpoints: [" +
                 client_url + "]}\n");

  testing::ScriptedScreen screen;
  testing::RecordedRows rows;
  ScopedPanelSystem scope({nullptr, nullptr, nullptr, nullptr, nullptr, &screen});
  HandlerScope handlers(&rows, nullptr);
  OnNetworkShareScannerInstall();
  OnNetworkShareScannerStart();
  EXPECT_EQ(screen.Boxes().size(), 2u);  // the two "Service installed OK." boxes
  for (const auto& box : screen.Boxes()) EXPECT_EQ(box.text, "Service installed OK.");

  auto client = hx::etcd::Client::New({.endpoints = {client_url}});
  ASSERT_TRUE(client);
  const bool registered = testing::WaitUntil(
      [&] {
        auto got = (*client)->Get("/services/nss/maestro/nodes/", {.prefix = true});
        return got && !got->kvs.empty();
      },
      60s);  // etcd and the maestro start in about 11 s on a loaded machine
  EXPECT_TRUE(registered) << "no maestro node in etcd";
  if (!registered) {  // the maestro's own account of its start
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(root.Native("eventsapi\\logs"), ec)) {
      std::ifstream in(f.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      ADD_FAILURE() << f.path().filename().string() << ":\n"
                    << text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
    }
  }
  rows.RefreshStatus();
  EXPECT_EQ(rows[RowKey::NetworkShareScanner].text, kRunningService);
  EXPECT_EQ(rows[RowKey::Etcd].text, kRunningService);

  OnNetworkShareScannerStop();
  OnEtcdStop();
  auto& services = hx::os::DefaultServiceRegistry();
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return *services.State("hxnetworksharescanner") == ServiceState::kStopped; }, 10s));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return *services.State("hxetcd") == ServiceState::kStopped; }, 10s));
  fs::current_path(saved_cwd);
  SetInstallRoot("");
}

}  // namespace
}  // namespace Nelvor::Sync
