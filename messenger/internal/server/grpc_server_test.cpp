#include "messenger/internal/server/grpc_server.h"

#include <grpcpp/grpcpp.h>

#include <atomic>

#include "messenger/internal/storage/fake_storage.h"
#include "pkg/errors/testing.h"

namespace hx::messenger::server {
namespace {

const std::string kToken(64, 'k');

using storage::testing::FakeStorage;

class GrpcServerTest : public ::testing::Test {
 protected:
  void Start() {
    config_.server.grpc.addr = "127.0.0.1:0";
    auto ep = GrpcEndpoint::Start(config_, storage_, [](std::function<void()> job) {
      job();  // run inline: the test sees the store at once
      return hx::Status{};
    });
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    endpoint_ = std::move(*ep);
    ASSERT_TRUE(endpoint_->Serving());
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(endpoint_->Port()),
                                       grpc::InsecureChannelCredentials());
    stub_ = service::NetworkService::NewStub(channel);
  }
  grpc::Status Call(const std::optional<std::string>& token, int items = 1) {
    grpc::ClientContext ctx;
    if (token) ctx.AddMetadata("authorization", *token);
    event::Event e;
    e.set_network_id("n");
    for (int i = 0; i < items; ++i) e.add_items()->set_item_id(std::to_string(i));
    ::network::Acknowledge ack;
    auto status = stub_->NewEvent(&ctx, e, &ack);
    if (status.ok()) {
      EXPECT_TRUE(ack.ack());
    }
    return status;
  }
  config::Config config_;
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::unique_ptr<GrpcEndpoint> endpoint_;
  std::unique_ptr<service::NetworkService::Stub> stub_;
};

TEST_F(GrpcServerTest, TokenChecks) {
  config_.server.grpc.auth.token = kToken;
  Start();
  EXPECT_TRUE(Call(kToken, 3).ok());
  EXPECT_EQ(storage_->stored, 3);
  const struct {
    std::optional<std::string> token;
    grpc::StatusCode code;
    const char* message;
  } kRefused[] = {
      {"Bearer " + kToken, grpc::StatusCode::UNAUTHENTICATED, "failed to validate token"},
      {"short", grpc::StatusCode::UNAUTHENTICATED, "failed to validate token"},
      {std::string(64, 'x'), grpc::StatusCode::UNAUTHENTICATED, "failed to validate token"},
  };
  for (const auto& c : kRefused) {
    auto s = Call(c.token);
    EXPECT_EQ(s.error_code(), c.code) << *c.token;
    EXPECT_EQ(s.error_message(), c.message);
  }
  EXPECT_EQ(storage_->stored, 3);
}

TEST_F(GrpcServerTest, EmptyConfiguredTokenRefusesEveryCall) {
  Start();
  EXPECT_EQ(Call(kToken).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(GrpcServerTest, AllowListShapes) {
  config_.server.grpc.auth.token = kToken;
  config_.server.grpc.auth.ip_allowlist = std::map<std::string, bool>{{"127.0.0.1", false}};
  Start();
  auto s = Call(kToken);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(), "IP address not allowed");
  (*config_.server.grpc.auth.ip_allowlist)["127.0.0.1"] = true;
  EXPECT_TRUE(Call(kToken).ok());
  config_.server.grpc.auth.ip_allowlist->clear();  // present but empty: nobody
  EXPECT_EQ(Call(kToken).error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

TEST_F(GrpcServerTest, UnhealthyWriterRefusesEvents) {
  config_.server.grpc.auth.token = kToken;
  Start();
  storage_->writer_healthy = false;
  auto s = Call(kToken);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "writer service is not healthy");
}

TEST(GrpcEndpointTest, StartFailures) {
  config::Config c;
  auto none = GrpcEndpoint::Start(c, nullptr, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE((*none)->Serving());

  c.server.grpc.addr = "127.0.0.1:0";
  c.server.cert.cert_file = "/nonexistent/cert.pem";
  c.server.cert.key_file = "/nonexistent/key.pem";
  EXPECT_FALSE(GrpcEndpoint::Start(c, nullptr, nullptr).has_value());

  c.server.cert.key_file.clear();  // only one of the two: plain connections
  auto plain = GrpcEndpoint::Start(c, nullptr, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE((*plain)->Serving());

  c.server.cert.cert_file.clear();
  c.server.grpc.addr = "256.1.1.1:1";
  EXPECT_FALSE(GrpcEndpoint::Start(c, nullptr, nullptr).has_value());
}

}  // namespace
}  // namespace hx::messenger::server
