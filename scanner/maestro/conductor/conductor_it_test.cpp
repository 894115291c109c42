#include "scanner/maestro/conductor/conductor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "scanner/bridge/etcd_maestro.h"
#include "scanner/bridge/etcd_networker.h"
#include "scanner/maestro/testing.h"

namespace hx::scanner::maestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

using testing::MemoryWriter;

// The conductor's waits. A test that reaches one of them sets it short; the others keep it long
// enough for a loaded machine, since reaching it would fail them.
struct Limits {
  std::chrono::milliseconds ready = 60s;
  std::chrono::milliseconds stop = 60s;
};

class ConductorTest : public testing::PrivateEtcd {
 protected:
  void SetUp() override {
    PrivateEtcd::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ::setenv("HX_FAKE_ETCD", endpoint_.c_str(), 1);
    dir_ = std::filesystem::temp_directory_path() / hx::testenv::UniqueName("hx-conductor");
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(client_->Put("/services/nss/maestro/nodes/node-1", "node-1"));
    report_ = NewReport("v");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<ProcessConductor> Make(const std::string& mode,
                                         std::optional<std::string> reportHost = std::nullopt,
                                         Limits limits = {}) {
    std::ofstream(dir_ / "networker.yaml") << mode << "\n";
    ConductorOptions o{
        .bin = {HX_FAKE_NETWORKER, (dir_ / "networker.yaml").string(), reportHost},
        .bridge = std::make_shared<bridge::EtcdMaestro>(client_),
        .report = report_,
        .logger = hx::log::Logger(hx::log::Level::kDebug, {log_}),
        .readyTimeout = limits.ready,
        .stopTimeout = limits.stop};
    o.starter = [this](const ProcessDescription& d, const network::OsAuth* auth) {
      if (auth != nullptr) credentialsSeen_ = auth->username() + "/" + auth->password();
      auto child = DefaultProcessStarter()(d, nullptr);
      if (child) pids_.push_back((*child)->Pid());
      return child;
    };
    return std::make_unique<ProcessConductor>(std::move(o));
  }
  network::NetworkFolder Folder(const std::string& id) {
    network::NetworkFolder f;
    f.set_network_id(id);
    f.set_tenant("acme");
    f.set_path("/data/share with blank");
    return f;
  }
  std::vector<std::string> Args() {
    std::ifstream in(dir_ / "networker.yaml.args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static bool Alive(int pid) { return ::kill(pid, 0) == 0; }
  int64_t Errors() {
    auto text = report_->Parse();
    auto at = text.find("\"errors\":");
    return std::stoll(text.substr(at + 9));
  }

  std::filesystem::path dir_;
  std::shared_ptr<Report> report_;
  std::shared_ptr<MemoryWriter> log_ = std::make_shared<MemoryWriter>();
  std::vector<int> pids_;
  std::string credentialsSeen_;
  hx::Context ctx_ = hx::Context::WithCancel(hx::Context::Background());
};

TEST_F(ConductorTest, RunsTheNetworkerUntilItIsStopped) {
  auto c = Make("claim", "127.0.0.1");
  auto folder = Folder("net-run");
  folder.mutable_os_auth()->set_username("svc");
  folder.mutable_os_auth()->set_password("pa55-word-x");
  hx::Status spawned;
  std::jthread t([&] { spawned = c->Spawn(ctx_, folder, "node-1", /*reindex=*/true); });
  ASSERT_TRUE(Eventually([&] { return report_->Parse().find("net-run") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir_ / "networker.yaml.watching"); }));
  auto args = Args();
  ASSERT_GE(args.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 11),
            (std::vector<std::string>{"run", "-i", "net-run", "-p", "/data/share with blank", "-t",
                                      "acme", "-m", "node-1", "-c",
                                      (dir_ / "networker.yaml").string()}));
  EXPECT_EQ(args[11], "--host");
  EXPECT_EQ(args[12].rfind("127.0.0.1:", 0), 0u) << args[12];
  EXPECT_EQ(args[13], "-r");
  EXPECT_EQ(credentialsSeen_, "svc/pa55-word-x");
  auto stopped = c->Stop(ctx_, "net-run");
  ASSERT_TRUE(stopped) << stopped.error().message();
  t.join();
  // The run ends when the claim goes; the spawner tells a stop from a crash by its own mark.
  ASSERT_FALSE(spawned);
  EXPECT_TRUE(hx::is(spawned.error(), bridge::kDisconnected)) << spawned.error().message();
  auto text = report_->Parse();
  EXPECT_NE(text.find("\"networkers_stopped\":1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"active_networker_list\":[]"), std::string::npos) << text;
  const std::string logged = log_->Text();
  EXPECT_NE(logged.find("Executing command for network"), std::string::npos);
  EXPECT_EQ(logged.find("pa55-word-x"), std::string::npos) << logged;
}

TEST_F(ConductorTest, ANetworkerThatDiesBeforeItsClaimFailsFast) {
  auto c = Make("exit3");
  auto st = c->Spawn(ctx_, Folder("net-exit"), "node-1", false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("exit status 3"), std::string::npos)
      << st.error().message();
  EXPECT_NE(log_->Text().find("[Node] process exit returned failed status"), std::string::npos);
  EXPECT_EQ(Errors(), 2);  // the exit and the failed ready wait
}

TEST_F(ConductorTest, ANetworkerNotReadyInTimeIsEnded) {
  auto c = Make("silent", std::nullopt, {.ready = 3s});
  auto st = c->Spawn(ctx_, Folder("net-silent"), "node-1", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), hx::kTimeout)) << st.error().message();
  ASSERT_EQ(pids_.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !Alive(pids_[0]); }));
}

TEST_F(ConductorTest, AClaimOfAnotherNodeIsNotCountedAsAnError) {
  ASSERT_TRUE(client_->Put(bridge::ClaimKey("net-taken"), "node-2"));
  auto c = Make("claim");
  auto st = c->Spawn(ctx_, Folder("net-taken"), "node-1", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), bridge::kOwnedByAnotherMaestro)) << st.error().message();
  EXPECT_LE(Errors(), 1);  // at most the exit of the networker that could not claim
}

TEST_F(ConductorTest, AStopThatIsNotObeyedEndsTheProcess) {
  auto c = Make("stubborn", std::nullopt, {.stop = 1s});
  hx::Status spawned;
  std::jthread t([&] { spawned = c->Spawn(ctx_, Folder("net-stubborn"), "node-1", false); });
  ASSERT_TRUE(Eventually([&] { return report_->Parse().find("net-stubborn") != std::string::npos; }));
  auto st = c->Stop(ctx_, "net-stubborn");  // bounded: returns after the stop timeout
  EXPECT_FALSE(st);
  ASSERT_EQ(pids_.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !Alive(pids_[0]); }));
  t.join();  // the claim's lease runs out: the run ends
  EXPECT_NE(log_->Text().find("did not stop in time"), std::string::npos);
}

TEST_F(ConductorTest, ANetworkerThatLosesItsClaimEndsTheRunWithAnError) {
  auto c = Make("crash");
  auto st = c->Spawn(ctx_, Folder("net-crash"), "node-1", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), bridge::kDisconnected)) << st.error().message();
  EXPECT_NE(report_->Parse().find("\"networkers_started\":1"), std::string::npos);
}

}  // namespace
}  // namespace hx::scanner::maestro
