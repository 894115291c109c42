// The Network Share Scanner and Events API rows under wine, on the programs as the Windows build
// makes them: the install root HX_TEST_ROOT, laid out by the script, holds them in its eventsapi
// folder as HX-NSS_Maestro.exe and HX-EventsApi.exe; the test adds nssm.exe, the stand-in
// wrapper, which runs a service's Application while the service runs. The rows' Install registers each service on the program of
// its file name, Start runs the program (each answers over HTTP: maestro's report server, the
// messenger's event API), and Stop ends it again. Run by scripts/win-panel-rows-test.sh, which
// starts the private servers that HX_TEST_ETCD, HX_TEST_MONGO and HX_TEST_MEMCACHED name.
#include <windows.h>
// After windows.h.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/Net.h>
#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "os/process_table.h"
#include "os/registry_store.h"
#include "os/service_registry.h"
#include "os/win32_util.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/scanner_rows.h"
#include "panel/status_poll.h"
#include "panel/testing/row_harness.h"
#include "panel/testing/scripted_screen.h"
#include "pkg/compat/compat.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::os::ServiceState;
using hx::os::win32::Utf8;
using hx::os::win32::Wide;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kServices[] = {"hxnetworksharescanner", "hxeventsapi", "hxetcd"};

std::string Env(const char* name) { return hx::compat::GetEnv(name).value_or(""); }

// The status of a GET of `path` on 127.0.0.1:`port` with a wrong token; 0 without an answer.
int Status(int port, const std::string& method, const std::string& path) {
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(5, 0));
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Authorization", "Bearer not-the-token");
    request.setContentLength(2);
    session.sendRequest(request) << "{}";
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    return static_cast<int>(response.getStatus());
  } catch (const Poco::Exception&) {
    return 0;
  }
}

bool Runs(const char* image) {
  auto snapshot = hx::os::DefaultProcessTable().Snapshot();
  return snapshot && hx::os::FindImage(*snapshot, image).has_value();
}

int Port(const char* name) { return std::atoi(Env(name).c_str()); }

class ScannerRowsOnBuiltPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    Poco::Net::initializeNetwork();
    saved_cwd_ = fs::current_path();
    for (const char* name : {"HX_TEST_ROOT", "HX_TEST_ETCD", "HX_TEST_MONGO",
                             "HX_TEST_MEMCACHED", "HX_TEST_MAESTRO_PORT", "HX_TEST_EVENTS_PORT",
                             "HX_TEST_GRPC_PORT"})
      ASSERT_FALSE(Env(name).empty()) << name << " names nothing (scripts/win-panel-rows-test.sh)";
    root_ = fs::path(Wide(Env("HX_TEST_ROOT")));
    for (const wchar_t* program : {L"HX-NSS_Maestro.exe", L"HX-EventsApi.exe"})
      ASSERT_TRUE(fs::exists(root_ / "eventsapi" / program)) << program;
    fs::create_directories(root_ / "eventsapi" / "logs");
    fs::create_directories(root_ / "etcd");
    fs::copy_file(Wide(HX_STANDIN_PROGRAM), root_ / "nssm.exe", fs::copy_options::overwrite_existing);
    const std::string logs = Utf8((root_ / "eventsapi" / "logs").wstring());
    const fs::path maestro_config = root_ / "eventsapi" / "maestro-config.yaml";
    std::ofstream(maestro_config)
        << "startup: {max_wait: 1s, min_nodes: 1}\nlease: {node_ttl: 2s, election_ttl: 2s}\n"
        << "log: {level: debug, path: '" << logs << "', filename: log.json}\n"
        << "report: {host: 127.0.0.1, port: '" << Env("HX_TEST_MAESTRO_PORT") << "'}\n"
        << "networker: {bin_path: 'C:\\missing\\networker.exe', config_path: 'C:\\missing.yaml'}\n"
        << "etcd: {endpoints: [" << Env("HX_TEST_ETCD") << "]}\n";
    const fs::path events_config = root_ / "eventsapi" / "config.yaml";
    std::ofstream(events_config) << "max_workers: 2\nlog: {level: debug, path: '" << logs
                                 << "', filename: events.json}\n"
                                 << "server:\n  grpc: {addr: '127.0.0.1:"
                                 << Env("HX_TEST_GRPC_PORT")
                                 << "', auth: {token: panel-rows}}\n  http: {addr: '127.0.0.1:"
                                 << Env("HX_TEST_EVENTS_PORT")
                                 << "', threshold: 100, auth: {token: panel-rows}}\n"
                                 << "orchestrator: etcd\nservices:\n  memcache: {servers: ["
                                 << Env("HX_TEST_MEMCACHED") << "]}\n  mongodb: {addr: '"
                                 << Env("HX_TEST_MONGO") << "'}\n  etcd: {endpoints: ["
                                 << Env("HX_TEST_ETCD") << "]}\n";
    RemoveServices(/*left_over=*/true);
    fs::current_path(root_);
    SetInstallRoot(Utf8(root_.wstring()));
  }
  void TearDown() override {
    RemoveServices(/*left_over=*/false);
    fs::current_path(saved_cwd_);
    SetInstallRoot("");
  }

  ServiceState State(const std::string& name) {
    return services_.State(name).value_or(ServiceState::kStopped);
  }
  // Stops and deletes the rows' services; before the test (`left_over`), a registration found is
  // one that an ended run left behind, and the test says so.
  void RemoveServices(bool left_over) {
    for (const char* name : kServices) {
      if (!services_.Exists(name).value_or(false)) continue;
      if (left_over)
        std::cout << "removing the registration of " << name << " that an ended run left behind\n";
      (void)services_.Stop(name);
      WaitUntil([&] { return State(name) == ServiceState::kStopped; }, 30s);
      (void)services_.Delete(name);
      WaitUntil([&] { return !services_.Exists(name).value_or(false); }, 30s);
    }
  }
  std::string Application(const std::string& service) {
    auto key = hx::os::DefaultRegistryStore().Open(
        std::string(hx::os::kServicesKey) + "\\" + service + "\\Parameters",
        hx::os::RegistryAccess::kRead);
    return key ? key->ReadString("Application").value_or("") : "";
  }
  std::string Logs() {
    std::string out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(root_ / "eventsapi" / "logs", ec)) {
      std::ifstream in(f.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      out += Utf8(f.path().filename().wstring()) + ":\n" +
             text.substr(text.size() > 4000 ? text.size() - 4000 : 0) + "\n";
    }
    return out;
  }

  fs::path root_;
  fs::path saved_cwd_;
  hx::os::ServiceRegistry& services_ = hx::os::DefaultServiceRegistry();
};

TEST_F(ScannerRowsOnBuiltPrograms, InstallStartAndStopRunTheProgramsByTheirNames) {
  testing::ScriptedScreen screen;
  testing::RecordedRows rows;
  ScopedPanelSystem scope({nullptr, nullptr, nullptr, nullptr, nullptr, &screen});
  HandlerScope handlers(&rows, nullptr);

  OnNetworkShareScannerInstall();
  OnEventsApiInstall();
  const std::string folder = Utf8((root_ / "eventsapi").wstring());
  EXPECT_EQ(Application("hxnetworksharescanner"), folder + "\\HX-NSS_Maestro.exe");
  EXPECT_EQ(Application("hxeventsapi"), folder + "\\HX-EventsApi.exe");

  // The events API first: its Start also registers and starts the etcd row's service.
  OnEventsApiStart();
  const int events = Port("HX_TEST_EVENTS_PORT");
  EXPECT_TRUE(WaitUntil([&] { return Status(events, "POST", "/api/v1/event") == 401; }, 90s))
      << "HX-EventsApi.exe does not answer on " << events << "\n" << Logs();
  OnNetworkShareScannerStart();
  const int maestro = Port("HX_TEST_MAESTRO_PORT");
  EXPECT_TRUE(WaitUntil([&] { return Status(maestro, "GET", "/check/ping") == 200; }, 90s))
      << "HX-NSS_Maestro.exe does not answer on " << maestro << "\n" << Logs();
  EXPECT_TRUE(Runs("HX-NSS_Maestro.exe"));
  EXPECT_TRUE(Runs("HX-EventsApi.exe"));
  for (const auto& box : screen.Boxes()) EXPECT_EQ(box.text, "Service installed OK.");
  rows.RefreshStatus();
  EXPECT_EQ(rows[RowKey::NetworkShareScanner].text, kRunningService);
  EXPECT_EQ(rows[RowKey::EventsApi].text, kRunningService);

  OnNetworkShareScannerStop();
  OnEventsApiStop();
  OnEtcdStop();
  for (const char* name : kServices)
    EXPECT_TRUE(WaitUntil([&] { return State(name) == ServiceState::kStopped; }, 30s)) << name;
  EXPECT_TRUE(WaitUntil([] { return !Runs("HX-NSS_Maestro.exe") && !Runs("HX-EventsApi.exe"); },
                        30s));
  EXPECT_EQ(Status(maestro, "GET", "/check/ping"), 0);
  EXPECT_EQ(Status(events, "POST", "/api/v1/event"), 0);
  rows.RefreshStatus();
  EXPECT_NE(rows[RowKey::NetworkShareScanner].text, kRunningService);
  EXPECT_NE(rows[RowKey::EventsApi].text, kRunningService);
}

}  // namespace
}  // namespace Nelvor::Sync
