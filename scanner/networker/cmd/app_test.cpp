#include "scanner/networker/cmd/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/errors/testing.h"
#include "pkg/testenv/matchers.h"

namespace hx::scanner::networker::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using hx::testenv::MatchesPattern;
using ::testing::StartsWith;

constexpr const char* kId = "65a1b2c3d4e5f60718293a4b";

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome RunMain(std::vector<std::string> args) {
  args.insert(args.begin(), "networker");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = Main(static_cast<int>(args.size()), argv.data());
  Outcome o{code, ::testing::internal::GetCapturedStdout(),
            ::testing::internal::GetCapturedStderr()};
  return o;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hx-networker-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // A run's log stays open as long as the process (its rotation listener holds the file), and
  // Windows deletes no open file: there the log is left behind in the temporary folder.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A configuration file with small pools, its log under the test folder, and `extra` lines.
  std::string WriteConfig(const std::string& extra) {
    std::string path = (dir_ / "networker-config.yaml").string();
    std::ofstream(path) << "workers:\n  spawn: 2\nlog:\n  path: " << (dir_ / "logs").string()
                        << "\n" << extra;
    return path;
  }

  fs::path dir_;
};

TEST_F(AppTest, VersionAndReference) {
  auto v = RunMain({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_THAT(v.out, StartsWith("v0.2.0-"));

  auto ref = RunMain({"config-ref"});
  EXPECT_EQ(ref.code, 0);
  EXPECT_THAT(ref.out, StartsWith("Environment variables:\n  HX_NSS_ADAPTIVE_BUFFER_SIZE uint"));
  EXPECT_THAT(ref.out, ::testing::EndsWith("(default \"150\")\n"));
}

TEST_F(AppTest, ExitCodes) {
  // A flag the command does not have: error with date and time, exit 1.
  auto bad = RunMain({"run", "--bogus"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, MatchesPattern("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*\n"));

  // No configuration file: exit 2, nothing logged.
  auto missing = RunMain({"run", "-i", kId, "-c", (dir_ / "absent.yaml").string()});
  EXPECT_EQ(missing.code, 2);
  EXPECT_FALSE(fs::exists(dir_ / "logs"));

  // A store kind that does not exist: the run action fails, exit 1.
  auto store = RunMain({"run", "-i", kId, "-c", WriteConfig("store: tape\nwarmup: skip\n")});
  EXPECT_EQ(store.code, 1);
  EXPECT_THAT(store.err, HasSubstr("unknown store tape"));
}

TEST_F(AppTest, HostileTenantOrNetworkIdDeletesNothing) {
  // Something that a tenant of "../.." would reach from the data directory.
  fs::create_directories(dir_ / "keep");
  std::ofstream(dir_ / "keep" / "file.txt") << "precious";
  const std::string cfg = WriteConfig("store: disk\nwarmup: skip\ndisk_db_dir: " +
                                      (dir_ / "db" / "data").string() + "\n");

  auto tenant = RunMain({"run", "-i", kId, "-t", "../..", "-c", cfg});
  EXPECT_EQ(tenant.code, 1);
  EXPECT_THAT(tenant.err, HasSubstr("invalid tenant \"../..\""));

  auto id = RunMain({"run", "-i", "../../keep", "-c", cfg});
  EXPECT_EQ(id.code, 1);
  EXPECT_THAT(id.err, HasSubstr("invalid network id"));

  EXPECT_TRUE(fs::exists(dir_ / "keep" / "file.txt"));
}

TEST_F(AppTest, DiskStoresStartEmpty) {
  config::Config cfg;
  cfg.Store = "disk";
  cfg.DiskDbDir = (dir_ / "data").string();
  const fs::path kv = dir_ / "data" / "acme" / kId / "kv";
  fs::create_directories(kv);
  std::ofstream(kv / "stale") << "old run";

  auto db = MakeKeyValueDB(cfg, "acme", kId);
  HX_ASSERT_OK(db);
  EXPECT_FALSE(fs::exists(kv / "stale"));
  auto lookup = MakeLookupDB(cfg, "", kId);
  HX_ASSERT_OK(lookup);
  EXPECT_TRUE(fs::exists(dir_ / "data" / kId / "lookup"));
  (void)(*db)->Close(hx::Context::Background());
  (void)(*lookup)->Close(hx::Context::Background());

  cfg.Store = "memory";
  HX_EXPECT_OK(MakeKeyValueDB(cfg, "../..", ""));  // nothing on disk, nothing to check
  cfg.Store = "Disk";
  EXPECT_THAT(MakeKeyValueDB(cfg, "acme", kId),
              hx::testing::ErrorText(std::string("unknown store Disk")));
}

TEST(StampedLineTest, Format) {
  EXPECT_THAT(StampedLine("boom"),
              MatchesPattern("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom$"));
}

}  // namespace
}  // namespace hx::scanner::networker::cmd
