// Each row's main path on the POSIX layer: a fixture install root with its own state folder,
// the sleeper under the image names the rows look for, the nssm, srvany and SC stand-ins; only
// the screen is scripted. The rows see the machine's processes whose programs lie in the
// install root, so another test's programs of the same names are neither found nor ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/registry_store.h"
#include "os/service_registry.h"
#include "os/system_info.h"
#include "os/testing/processes_under.h"
#include "os/testing/sleeper.h"
#include "os/testing/test_programs.h"
#include "panel/content_search_row.h"
#include "panel/cron_helper_rows.h"
#include "panel/database_row.h"
#include "panel/doc_preview_row.h"
#include "panel/install_root.h"
#include "panel/memcache_row.h"
#include "panel/message_queue_row.h"
#include "panel/panel_system.h"
#include "panel/push_webdrm_rows.h"
#include "panel/scanner_rows.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/row_harness.h"
#include "panel/testing/scripted_screen.h"
#include "panel/toolkit.h"
#include "panel/webserver_row.h"
#include "pkg/etcd/testing/private_server.h"
#include "pkg/testenv/testenv.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::os::ServiceState;
using hx::os::testing::EndSleepers;
using hx::os::testing::PlaceSleeper;
using hx::os::testing::SleeperRuns;
using hx::os::testing::WaitForSleeperRun;
using hx::os::testing::WriteSleeperSettings;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class RowsImageTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so root_, processes_, screen_ and
  // rows_ exist before scope_ and handlers_ take them. The working folder is noted before it moves
  // to the root.
  RowsImageTest()
      : processes_(root_.Root()),
        scope_({nullptr, &processes_, nullptr, nullptr, nullptr, &screen_}),
        handlers_(&rows_, nullptr) {
    old_folder_ = fs::current_path().string();
    SetInstallRoot(root_.Root());
    fs::current_path(root_.Root());
  }
  // Sleepers are ended and the working folder is left while root_ still exists, as members are
  // destroyed after this body. The error_code overload keeps a vanished folder from throwing out
  // of the destructor.
  ~RowsImageTest() override {
    for (const auto& copy : copies_) EndSleepers(copy);
    std::error_code ec;
    fs::current_path(old_folder_, ec);
    SetInstallRoot("");
  }
  // The sleeper as `relative` under the root, ended with the test.
  std::string Sleeper(const std::string& relative) {
    // Accepts Windows separators, makes the folders on the way and notes the copy in copies_, from
    // which the destructor ends its processes.
    const std::string native = root_.Native(relative);
    fs::create_directories(fs::path(native).parent_path());
    copies_.push_back(PlaceSleeper(fs::path(native).parent_path(), fs::path(native).filename()));
    return copies_.back();
  }
  // The runs of a copy once there are `count` of them (at most 10 seconds).
  std::vector<hx::os::testing::SleeperRun> Runs(const std::string& copy, std::size_t count) {
    // On a timeout the runs found so far are returned, so the caller has to check the size before
    // it indexes.
    for (int i = 0; i < 1000 && SleeperRuns(copy).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return SleeperRuns(copy);
  }
  // The service's settled state: the rows return once they have asked for a stop or a start, so
  // one still under way is waited for (up to 10 s).
  ServiceState State(const std::string& service) {
    // A failed query counts as kStopped and ends the wait at once. If a pending state outlasts the
    // wait, that state is returned and the caller's comparison fails.
    ServiceState last = ServiceState::kStopped;
    testing::WaitUntil(
        [&] {
          auto state = hx::os::DefaultServiceRegistry().State(service);
          last = state ? *state : ServiceState::kStopped;
          return last != ServiceState::kStopPending && last != ServiceState::kStartPending;
        },
        std::chrono::seconds(10));
    return last;
  }

  // The order of these members matters: scope_ and handlers_ hold on to members above them and
  // must be destroyed first.
  testing::FixtureRoot root_;
  hx::os::testing::ProcessesUnder processes_;
  testing::ScriptedScreen screen_;
  testing::RecordedRows rows_;
  ScopedPanelSystem scope_;
  HandlerScope handlers_;
  std::vector<std::string> copies_;
  std::string old_folder_;
};

TEST_F(RowsImageTest, MemcachePlainProcessThenService) {
  const std::string memcached = Sleeper("memcached\\memcached.exe");
  OnMemcacheStart();
  auto plain = WaitForSleeperRun(memcached);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->working_folder, root_.Native("memcached"));
  EXPECT_THAT(plain->args, ElementsAre("-l", "127.0.0.1"));
  EXPECT_EQ(rows_[RowKey::Memcache].text, kRunning);
  // Starting a plain process must leave the panel's own working folder as it was, although the
  // program runs in its own.
  EXPECT_EQ(fs::current_path().string(), root_.Root());

  OnMemcacheInstall();  // ends the plain process, registers the service
  OnMemcacheStart();
  // Runs stay recorded after their process ends, so the plain start is entry 0 and the service
  // start entry 1.
  const auto runs = Runs(memcached, 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[1].args, ElementsAre("-d", "runservice", "-l", "127.0.0.1"));
  // The row's text is brought up to date here before it is compared with the service state.
  rows_.RefreshStatus();
  EXPECT_EQ(rows_[RowKey::Memcache].text, kRunningService);
  OnMemcacheStop();
  EXPECT_EQ(State("memcached"), ServiceState::kStopped);
  EXPECT_THAT(screen_.Boxes(),
              Contains(testing::ShownBox{"Success", "Service installed OK", BoxIcon::Information}));
}

TEST_F(RowsImageTest, DatabaseRegistersItselfWithTheAbsoluteConfiguration) {
  const std::string mongod = Sleeper("mongodb\\bin\\mongod.exe");
  const std::string conf = root_.Native("mongodb\\bin\\mongodb.conf");
  root_.Write("mongodb\\bin\\mongodb.conf", "dbpath=data\n");
  const std::string tool = hx::os::testing::TestProgramPath("hx-os-tool");
  WriteSleeperSettings(
      mongod,
      {.rules = {{"--config " + conf + " --install",
                  "exec '" + tool + "' services create MongoDB \"\\\"$0\\\" --service\""}}});
  OnDatabaseStart();  // no service: a plain process in the database folder
  auto plain = WaitForSleeperRun(mongod);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->working_folder, root_.Native("mongodb\\bin"));
  EXPECT_THAT(plain->args, ElementsAre("--config", "mongodb.conf"));
  OnDatabaseInstall();
  std::ifstream in(conf);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Installing is expected to turn the relative "data" into a full path below the database folder
  // and to leave the rest of the line alone.
  EXPECT_EQ(text, "dbpath=" + root_.Native("mongodb\\bin") + "/data\n");
  // A missing service would read as stopped too; the start that follows shows that it was really
  // registered.
  ASSERT_EQ(State("MongoDB"), ServiceState::kStopped);
  OnDatabaseStart();
  EXPECT_EQ(State("MongoDB"), ServiceState::kRunning);
  rows_.RefreshStatus();
  EXPECT_EQ(rows_[RowKey::Database].text, kRunningService);
  EXPECT_EQ(screen_.Boxes().back().text, "Service installed OK");
}

TEST_F(RowsImageTest, CronTaskAndHarbexHelperServices) {
  Sleeper("hxsched");
  Sleeper("HarbexHelper\\hxntfs");
  // The answer has to be queued before the install that asks for it. One is enough, as only one
  // question is expected among the three boxes.
  screen_.yes_no_answers.push_back(true);
  OnCronTaskInstall();
  OnNtfsHelperInstall();
  OnCronTaskStart();
  OnNtfsHelperStart();
  rows_.RefreshStatus();
  EXPECT_EQ(rows_[RowKey::CronTask].text, kRunningService);
  EXPECT_EQ(rows_[RowKey::NtfsHelper].text, kRunningService);
  OnCronTaskStop();
  OnNtfsHelperStop();
  EXPECT_EQ(State("hxsched"), ServiceState::kStopped);
  EXPECT_EQ(State("hxntfs"), ServiceState::kStopped);
  EXPECT_EQ(screen_.Boxes().size(), 3u);  // the question and the two success boxes
}

TEST_F(RowsImageTest, ScannerStartBringsUpEtcdThroughTheWrapper) {
  root_.PlaceNssm();
  const std::string etcd = Sleeper("etcd\\etcd.exe");
  const std::string maestro = Sleeper("eventsapi\\HX-NSS_Maestro.exe");
  // Only the scanner is installed by hand. The etcd service asserted below therefore has to come
  // from starting the scanner.
  OnNetworkShareScannerInstall();
  OnNetworkShareScannerStart();
  auto etcd_run = WaitForSleeperRun(etcd);
  ASSERT_TRUE(etcd_run);
  EXPECT_EQ(etcd_run->working_folder, root_.Native("etcd"));
  EXPECT_THAT(etcd_run->args, ElementsAre("--config-file=etcd-config.yml"));
  auto maestro_run = WaitForSleeperRun(maestro);
  ASSERT_TRUE(maestro_run);
  EXPECT_EQ(maestro_run->working_folder, root_.Native("eventsapi"));
  EXPECT_THAT(maestro_run->args, ElementsAre("start", "-config", "maestro-config.yaml"));
  // Right after the start the row shows the waiting text; the running text appears only with the
  // next refresh.
  EXPECT_EQ(rows_[RowKey::NetworkShareScanner].text, kWaiting);
  rows_.RefreshStatus();
  EXPECT_EQ(rows_[RowKey::NetworkShareScanner].text, kRunningService);
  EXPECT_EQ(rows_[RowKey::Etcd].text, kRunningService);
  // The two services are stopped separately, each through its own row.
  OnNetworkShareScannerStop();
  OnEtcdStop();
  EXPECT_EQ(State("hxnetworksharescanner"), ServiceState::kStopped);
  EXPECT_EQ(State("hxetcd"), ServiceState::kStopped);
}

TEST_F(RowsImageTest, WebserverStartBringsUpTheNodeServicesDocPreviewAndTheServer) {
  root_.PlaceNssm();
  root_.PlaceSrvany();
  const std::string node = Sleeper("nodejs\\node.exe");
  const std::string java = Sleeper("java\\bin\\java.exe");
  const std::string httpd = Sleeper("apache\\bin\\httpd.exe");
  // The push service's .env is expected to exist after the start, and this .env.dist is the only
  // environment file the test supplies.
  root_.Write("pushservice\\.env.dist", "PORT=1\n");
  fs::create_directories(root_.Native("htdocs\\src\\Scripts"));
  fs::create_directories(root_.Native("webdrm"));
  const std::string tool = hx::os::testing::TestProgramPath("hx-os-tool");
  // Only "-k install" triggers the rule, which registers Apache2.4 with the program's quoted path
  // and "-k runservice". Started as a service, the same program gets other arguments and simply
  // sleeps.
  WriteSleeperSettings(httpd, {.rules = {{"-k install", "exec '" + tool +
                                                            "' services create Apache2.4 "
                                                            "\"\\\"$0\\\" -k runservice\""}}});
  // The message queue is registered beforehand.
  OnMessageQueueInstall();
  ASSERT_EQ(State("hxorchestrator"), ServiceState::kStopped);
  OnWebserverInstall();
  ASSERT_EQ(screen_.Boxes().back().text, "Service installed OK");
  // Of the five services checked next, the test itself has installed only the message queue and
  // the web server; the start has to provide the other three.
  OnWebserverStart();
  for (const char* s : {"hxorchestrator", "hxpushservice", "hxdocservice", "hxwebdrm", "Apache2.4"})
    EXPECT_EQ(State(s), ServiceState::kRunning) << s;
  // The service manager handed the web server its two OpenSSL entries. The service counts as
  // running once its program is started; the program records its run a little later.
  std::optional<hx::os::testing::SleeperRun> service_run;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // The install call has also left a run of httpd, so the service's run is recognised by its
        // last argument. The check for empty arguments guards back().
        for (const auto& run : SleeperRuns(httpd))
          if (!run.args.empty() && run.args.back() == "runservice") service_run = run;
        return service_run.has_value();
      },
      10s))
      << "no run of " << httpd << " as the service";
  // The expected values join the root with backslashes, as these are the strings from the
  // service's settings and not paths opened by the test.
  EXPECT_EQ(service_run->Env("OPENSSL_CONF"), root_.Root() + "\\php\\extras\\ssl\\openssl.cnf");
  EXPECT_EQ(service_run->Env("OPENSSL_MODULES"), root_.Root() + "\\php\\extras\\ssl");
  // The converter runs the bundled Java with its arguments, in the install root.
  auto java_run = WaitForSleeperRun(java);
  ASSERT_TRUE(java_run);
  EXPECT_EQ(java_run->working_folder, root_.Root());
  EXPECT_EQ(java_run->args.back(), "HXDocConverter.jar");
  EXPECT_TRUE(fs::exists(root_.Native("pushservice\\.env")));
  rows_.RefreshStatus();
  EXPECT_EQ(rows_[RowKey::Webserver].text, kRunningService);
  EXPECT_EQ(rows_[RowKey::WebDrm].text, kRunningService);
  // Plain function pointers, called in the listed order with the web server first.
  for (void (*stop)() :
       {OnWebserverStop, OnWebDrmStop, OnDocPreviewStop, OnPushServiceStop, OnMessageQueueStop})
    stop();
  EXPECT_EQ(State("Apache2.4"), ServiceState::kStopped);
  (void)node;
}

TEST_F(RowsImageTest, MessageQueueInstallDeletesTheOldServiceWithSc) {
  root_.PlaceNssm();
  const std::string path_folder = root_.PlaceSc("system");
  // Copied into a string before PATH changes, because setenv may invalidate getenv's pointer.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (path_folder + ":" + old_path).c_str(), 1);
  // A leftover service under the old name, which the installation has to delete.
  ASSERT_TRUE(hx::os::DefaultServiceRegistry().Create(
      {.name = "hxmq", .display_name = "hxmq", .command_line = "mqclient.exe"}));
  OnMessageQueueInstall();
  ::setenv("PATH", old_path.c_str(), 1);
  auto exists = hx::os::DefaultServiceRegistry().Exists("hxmq");
  // Both halves are needed: the query must succeed and must answer no. A failed query would
  // otherwise pass for a deleted service.
  EXPECT_TRUE(exists && !*exists);
  EXPECT_EQ(State("hxorchestrator"), ServiceState::kStopped);
  EXPECT_THAT(screen_.Boxes(), ElementsAre(testing::ShownBox{"Success", "Service installed OK.",
                                                             BoxIcon::Information}));
}

TEST_F(RowsImageTest, ContentSearchRunsSolrUnderSrvanyAndProbesIt) {
  // In CI a missing PHP fails the test, so it cannot drop out there unnoticed; on other machines
  // it is only skipped.
  if (!fs::exists("/usr/bin/php")) {
    if (hx::testenv::InCi()) FAIL() << "php is missing (scripts/install-deps.sh)";
    GTEST_SKIP() << "php is missing";
  }
  root_.PlaceSrvany();
  // Java: the machine's JAVA_HOME names a folder with bin\java.exe.
  Sleeper("jdk\\bin\\java.exe");
  // The value is written the way Windows would hold it, with a backslash, and names the folder
  // above bin.
  ASSERT_TRUE(hx::os::DefaultRegistryStore()
                  .Open(hx::os::kMachineEnvironmentKey, hx::os::RegistryAccess::kReadWrite)
                  ->WriteString("JAVA_HOME", root_.Root() + "\\jdk"));
  // solr.cmd: "start -f" serves the probe page with PHP's server, "stop -all" ends it.
  const int port = hx::etcd::testing::FreePort();
  // The file's path below solr\web repeats the path of the probe address, so PHP's server finds it
  // as a plain file. The query part of the address plays no role in that lookup.
  root_.Write("solr\\web\\solr\\admin\\info\\system", "{}");
  const std::string pid_file = root_.Native("solr\\solr.pid");
  const std::string solr = Sleeper("solr\\bin\\solr.cmd");
  // "echo $$" stores the shell's process id and exec then replaces that shell with PHP, so the id
  // in the file is PHP's own. That is what lets "stop -all" end the server with a simple kill.
  WriteSleeperSettings(
      solr, {.rules = {{"start -f", "echo $$ > '" + pid_file +
                                        "'; exec php -S 127.0.0.1:" + std::to_string(port) +
                                        " -t '" + root_.Native("solr\\web") + "' 2>/dev/null"},
                       {"stop -all", "kill $(cat '" + pid_file + "')"}}});
  // Set before the first start, so that the row probes this test's port and not the default
  // address.
  SetSolrProbeUrl("http://127.0.0.1:" + std::to_string(port) +
                  "/solr/admin/info/system?wt=json&_=1492722004855");
  OnContentSearchInstall();
  ASSERT_THAT(screen_.Boxes(),
              ElementsAre(testing::ShownBox{
                  "Success", "Installed Service OK. Enable Content Search from Admin",
                  BoxIcon::Information}));
  // The first probe may come before PHP listens: wait for the page, then start again.
  OnContentSearchStart();
  std::string body;
  ASSERT_TRUE(testing::WaitUntil([&] { return HttpGetBody(SolrProbeUrl(), body); }, 10s));
  // The first start may have added a box if its probe came too early. Only the difference across
  // the second start is checked, and it must be none.
  const auto before = screen_.Boxes().size();
  OnContentSearchStart();  // running: the probe answers
  EXPECT_EQ(screen_.Boxes().size(), before);
  OnContentSearchStop();
  // The stop is proven by the page going away, which may take a moment after the handler returns.
  EXPECT_TRUE(testing::WaitUntil([&] { return !HttpGetBody(SolrProbeUrl(), body); }, 10s));
  // The probe address outlives the fixture, so the default is put back for later tests.
  SetSolrProbeUrl(kDefaultSolrProbeUrl);
}

}  // namespace
}  // namespace Nelvor::Sync
