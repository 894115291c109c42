// The networker program against a real etcd server: claim, stop command, owner watch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/etcd/client.h"
#include "pkg/etcd/testing/private_etcd.h"
#include "pkg/testenv/testenv.h"
#include "scanner/networker/cmd/app.h"

namespace hx::scanner::networker::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string RandomNetworkId() {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 24; ++i) id += hex[rng() % 16];
  return id;
}

int RunMain(std::vector<std::string> args, std::string* err = nullptr) {
  args.insert(args.begin(), "networker");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (err) ::testing::internal::CaptureStderr();
  int code = Main(static_cast<int>(args.size()), argv.data());
  if (err) *err = ::testing::internal::GetCapturedStderr();
  return code;
}

// The run reads the event API instances under the prefix every program shares and delivers its
// items to them: on a shared server it would hand them to other tests' instances. So each test
// has an etcd server of its own.
class AppEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_START_PRIVATE_ETCD(etcdServer_, addr);
    etcdAddr_ = addr;
    auto client = hx::etcd::Client::New({.endpoints = {etcdAddr_}});
    ASSERT_TRUE(client.has_value());
    etcd_ = *client;
    id_ = RandomNetworkId();
    maestro_ = hx::testenv::UniqueName("it-maestro");
    dir_ = fs::temp_directory_path() / hx::testenv::UniqueName("hx-networker-it");
    fs::create_directories(dir_ / "share" / "sub");
    std::ofstream(dir_ / "share" / "a.txt") << "a";
    std::ofstream(dir_ / "share" / "sub" / "b.txt") << "b";
    config_ = (dir_ / "networker-config.yaml").string();
    std::ofstream(config_) << "store: memory\nwarmup: skip\nwatch_strategy: polling\n"
                           << "filter:\n  capacity: 10000\nworkers:\n  spawn: 2\n"
                           << "log:\n  path: " << (dir_ / "logs").string() << "\n"
                           << "etcd:\n  endpoints:\n    - " << etcdAddr_ << "\n";
  }
  void TearDown() override {
    if (etcd_) {
      (void)etcd_->Delete("/services/nss/networker/nodes/" + id_);
      (void)etcd_->Delete("/services/nss/networker/" + id_ + "/", {.prefix = true});
      (void)etcd_->Delete("/services/nss/maestro/nodes/" + maestro_);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> RunArgs() const {
    return {"run", "-i", id_, "-p", (dir_ / "share").string(), "-t", "it", "-m", maestro_,
            "-c", config_};
  }
  std::string LogText() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir_ / "logs", ec)) {
      std::ifstream in(f.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  hx::etcd::testing::PrivateServer etcdServer_;
  std::string etcdAddr_;
  std::shared_ptr<hx::etcd::Client> etcd_;
  std::string id_;
  std::string maestro_;
  fs::path dir_;
  std::string config_;
};

TEST_F(AppEtcdTest, StopCommandEndsTheRunAndGivesTheClaimUp) {
  ASSERT_TRUE(etcd_->Put("/services/nss/maestro/nodes/" + maestro_, maestro_).has_value());

  std::atomic<int> code{-1};
  std::thread run([&] { code = RunMain(RunArgs()); });
  // Queue "stop" until the run has taken it (commands queued before the claim are cleared).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (code.load() == -1 && std::chrono::steady_clock::now() < until) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    (void)etcd_->Put("/services/nss/networker/" + id_ + "/commands/" +
                         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                     "stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (code.load() == -1) {
    ADD_FAILURE() << "the run did not take the stop command; its log:\n" << LogText();
    (void)etcd_->Delete("/services/nss/maestro/nodes/" + maestro_);  // ends the run
  }
  run.join();

  EXPECT_EQ(code.load(), 0);
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("\"msg\":\"Received stop signal from Maestro\""));
  auto claim = etcd_->Get("/services/nss/networker/nodes/" + id_);
  ASSERT_TRUE(claim.has_value());
  EXPECT_TRUE(claim->kvs.empty()) << "the claim outlived the run";
}

TEST_F(AppEtcdTest, NetworkClaimedByAnotherNetworkerExitsWithOne) {
  ASSERT_TRUE(etcd_->Put("/services/nss/maestro/nodes/" + maestro_, maestro_).has_value());
  ASSERT_TRUE(etcd_->Put("/services/nss/networker/nodes/" + id_, "other-maestro").has_value());

  std::string err;
  EXPECT_EQ(RunMain(RunArgs(), &err), 1);
  EXPECT_THAT(err, HasSubstr("networker already active for network: held by \"other-maestro\""));
  auto claim = etcd_->Get("/services/nss/networker/nodes/" + id_);
  ASSERT_TRUE(claim.has_value());
  ASSERT_EQ(claim->kvs.size(), 1u);
  EXPECT_EQ(claim->kvs[0].value, "other-maestro");
}

TEST_F(AppEtcdTest, MissingOwnerEndsTheRun) {
  // No key for the maestro node: the run ends by itself right after the claim, in whatever
  // phase it has reached (0 from the watch, 1 when the scan was cut short).
  std::string err;
  int code = RunMain(RunArgs(), &err);
  EXPECT_TRUE(code == 0 || code == 1) << code;
  EXPECT_THAT(LogText(), HasSubstr("Owning maestro is gone, shutting down networker"));
  // A run cut short says why on the terminal, not only that it was cancelled.
  if (code == 1) {
    EXPECT_THAT(err, HasSubstr("Owning maestro is gone, shutting down networker"));
  }
}

}  // namespace
}  // namespace hx::scanner::networker::cmd
