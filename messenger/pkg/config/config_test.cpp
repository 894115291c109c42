#include "messenger/pkg/config/config.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/compat/compat.h"
#include "pkg/errors/testing.h"

namespace hx::messenger::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    path_ = (fs::temp_directory_path() /
             ("hx-messenger-config-" + std::to_string(::getpid()) + ".yaml")).string();
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override { fs::remove(path_); }
  std::string path_;
};

// The -config path of the command line may hold letters of any script.
TEST_F(ConfigTest, ReadsAFileWhosePathHoldsLettersOfAnyScript) {
  path_ = (fs::temp_directory_path() / ("hx-messenger-" + std::to_string(::getpid()))).string() +
          "-Bücher-Ωmega-資料.yaml";
  std::ofstream(hx::compat::Utf8Path(path_)) << "max_workers: 7\n";
  auto c = New(path_);
  fs::remove(hx::compat::Utf8Path(path_));
  path_.clear();
  HX_ASSERT_OK(c);
  EXPECT_EQ(c->max_workers, 7);
}

TEST_F(ConfigTest, GrpcOnlyFileTakesTheDefaults) {
  auto c = New(Write("server:\n  grpc:\n    addr: 127.0.0.1:9000\n    auth:\n      token: abc\n"));
  HX_ASSERT_OK(c);
  EXPECT_EQ(c->server.grpc.addr, "127.0.0.1:9000");
  EXPECT_EQ(c->server.grpc.auth.token, "abc");
  EXPECT_FALSE(c->server.grpc.auth.ip_allowlist.has_value());
  EXPECT_EQ(c->orchestrator, "none");
  EXPECT_EQ(c->storage.reader.model, "mongodb");
  EXPECT_EQ(c->storage.writer.model, "mongodb");
  EXPECT_EQ(c->max_workers, 3 * std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(c->storage.writer.chunk_size, 1000);
  EXPECT_EQ(c->storage.writer.max_retry, 5);
  EXPECT_EQ(c->storage.writer.retry_interval, 15);
  EXPECT_EQ(c->storage.heartbeat.ttl, 15);
  EXPECT_EQ(c->storage.reader.network.ttl, 60);
  EXPECT_TRUE(c->server.http.addr.empty());
  EXPECT_EQ(c->services.memcache.op_timeout, 0);  // applied when the HTTP API starts
}

TEST_F(ConfigTest, ExplicitZeroTakesTheDefaultAndAllowListsKeepTheirShape) {
  auto c = New(Write(R"(max_workers: 0
storage:
  writer: {chunk_size: 0, model: stdout}
server:
  grpc:
    auth:
      ip_allowlist: {}
  http:
    auth:
      ip_allowlist: {"127.0.0.1": false, "10.1.1.1": true}
services:
  etcd:
    endpoints: [127.0.0.1:2379, 127.0.0.1:22379]
)"));
  HX_ASSERT_OK(c);
  EXPECT_EQ(c->storage.writer.chunk_size, 1000);
  EXPECT_EQ(c->storage.writer.model, "stdout");
  ASSERT_TRUE(c->server.grpc.auth.ip_allowlist.has_value());
  EXPECT_TRUE(c->server.grpc.auth.ip_allowlist->empty());
  ASSERT_TRUE(c->server.http.auth.ip_allowlist.has_value());
  EXPECT_FALSE(c->server.http.auth.ip_allowlist->at("127.0.0.1"));
  EXPECT_EQ(c->services.etcd.endpoints.size(), 2u);
}

TEST_F(ConfigTest, Errors) {
  EXPECT_THAT(New("/nonexistent/config.yaml"), hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_THAT(New(Write("")), hx::testing::ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(New(Write("max_workers: many\n")), hx::testing::ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(New(Write("storage:\n  writer:\n    chunk_size: -5\n")),
              hx::testing::ErrorIs(hx::kInvalidArgument));
}

TEST(ConfigDefaultsTest, MemcacheDefaultsApart) {
  Config c;
  ApplyMemcacheDefaults(c);
  EXPECT_EQ(c.services.memcache.max_parallel_op, 10);
  EXPECT_EQ(c.services.memcache.max_idle_conns, 10);
  EXPECT_EQ(c.services.memcache.op_timeout, 15);
}

}  // namespace
}  // namespace hx::messenger::config
