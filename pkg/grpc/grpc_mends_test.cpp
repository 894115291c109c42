// The mends of our gRPC build (scripts/grpc-mends/), each against an in-process server: the
// listener accepts again after running out of descriptors, a header block is bounded as it
// arrives, and a full listener makes room for a newcomer by closing a connection of the address
// that holds the most.
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/grpc/testing/raw_h2.h"
#include "pkg/testenv/wait.h"
#include "proto/pb/service.grpc.pb.h"

namespace hx::grpc_testing {
namespace {

using namespace std::chrono_literals;

// The library's log lines, kept for the tests that wait for one.
class LibraryLog {
 public:
  static LibraryLog& Get() {
    static LibraryLog* log = [] {
      auto* l = new LibraryLog();
      gpr_set_log_function(&LibraryLog::Take);
      gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
      return l;
    }();
    return *log;
  }
  bool SawWithin(const std::string& text, std::chrono::milliseconds limit) {
    return hx::testenv::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
          });
        },
        limit);
  }

 private:
  static void Take(gpr_log_func_args* args) {
    std::lock_guard lock(Get().mu_);
    Get().lines_.emplace_back(args->message);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Acknowledger final : public service::NetworkService::Service {
  grpc::Status NewEvent(grpc::ServerContext*, const event::Event*,
                        ::network::Acknowledge* reply) override {
    reply->set_ack(true);
    return grpc::Status::OK;
  }
};

class GrpcMendsTest : public ::testing::Test {
 protected:
  void Start(int max_connections = 0) {
    LibraryLog::Get();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, 16 * 1024);
    if (max_connections > 0) {
      builder.AddChannelArgument("harbex.max_connections_per_listener", max_connections);
    }
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }
  std::shared_ptr<grpc::Channel> Channel() {
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials(), args);
  }
  // One call on `channel` (a new one when null), with `metadata_bytes` of metadata.
  grpc::Status Call(std::shared_ptr<grpc::Channel> channel = nullptr,
                    std::size_t metadata_bytes = 0) {
    if (!channel) channel = Channel();
    auto stub = service::NetworkService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    if (metadata_bytes > 0) ctx.AddMetadata("x-padding", std::string(metadata_bytes, 'p'));
    event::Event e;
    ::network::Acknowledge ack;
    return stub->NewEvent(&ctx, e, &ack);
  }

  Acknowledger service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

#ifndef _WIN32
// Descriptors used up while connections wait in the listen queue: the listener's accept fails
// with EMFILE; once descriptors are free again it accepts, and a call gets through.
TEST_F(GrpcMendsTest, TheListenerAcceptsAgainAfterRunningOutOfDescriptors) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Call().ok());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<RawH2Connection>> held;
  for (int i = 0; i < 512; ++i) {
    auto c = std::make_unique<RawH2Connection>(port_);
    if (!c->Connected()) break;  // this process is out of descriptors: the listener is too
    held.push_back(std::move(c));
  }
  const bool failed = LibraryLog::Get().SawWithin("Failed accept4", 10s);
  held.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(failed) << "the listener never ran out of descriptors";
  EXPECT_TRUE(LibraryLog::Get().SawWithin("Accepting connections again", 10s));
  EXPECT_TRUE(Call().ok());
}
#endif

// A header literal that grows through CONTINUATION frames: the connection ends soon after the
// block passes four times the metadata limit, not when the sender stops.
TEST_F(GrpcMendsTest, AHeaderBlockIsBoundedAsItArrives) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    std::string first;
    std::function<std::string()> next;
  };
  int n = 0;
  std::vector<Case> cases = {
      {"one literal spanning the frames", LiteralStart("x-big", 1ull << 30),
       [] { return std::string(16 * 1024, 'a'); }},
      {"many small headers, a frame each", Literal("x-h", "v"),
       [&n] { return Literal("x-h" + std::to_string(++n), std::string(200, 'b')); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2Connection conn(port_);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Preface());
    const std::uint64_t limit = 256ull << 20;
    const std::uint64_t sent = conn.SendEndlessHeaderBlock(c.first, c.next, limit);
    // What the kernel buffers on the loopback comes on top of the 64 KiB the parser takes.
    EXPECT_LT(sent, 32ull << 20) << "the server went on reading the block";
    EXPECT_TRUE(conn.ClosedByPeerWithin(10s));
  }
  EXPECT_TRUE(Call().ok());
}

// Metadata within the limit, spread over HEADERS and CONTINUATION frames as the client library
// sends it, still gets through; past the limit the call fails and the server goes on.
TEST_F(GrpcMendsTest, MetadataWithinTheLimitStillGetsThrough) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(Call(nullptr, 12 * 1024).ok());
  EXPECT_FALSE(Call(nullptr, 40 * 1024).ok());
  EXPECT_TRUE(Call().ok());
}

// A full listener closes a connection of the address that holds the most, those that began no
// call first: a stranger's silent connections from one address go, another address's stay, and
// a channel with calls keeps its connection.
TEST_F(GrpcMendsTest, AFullListenerClosesAConnectionOfTheAddressThatHoldsTheMost) {
  ASSERT_NO_FATAL_FAILURE(Start(8));
  auto busy = Channel();
  ASSERT_TRUE(Call(busy).ok());
  std::vector<std::unique_ptr<RawH2Connection>> other, stranger;
  for (int i = 0; i < 3; ++i) {
    other.push_back(std::make_unique<RawH2Connection>(port_, "127.0.0.2"));
    ASSERT_TRUE(other.back()->Connected());
    ASSERT_TRUE(other.back()->Preface());
  }
  for (int i = 0; i < 20; ++i) {
    stranger.push_back(std::make_unique<RawH2Connection>(port_, "127.0.0.3"));
    ASSERT_TRUE(stranger.back()->Connected());
  }
  // Of the stranger's 20, the listener keeps 4 at most (8, less the busy channel and the other
  // address's 3): 16 at least are closed.
  int closed = 0;
  for (auto& c : stranger) closed += c->ClosedByPeerWithin(closed >= 16 ? 200ms : 10s) ? 1 : 0;
  EXPECT_GE(closed, 16);
  for (auto& c : other) EXPECT_FALSE(c->ClosedByPeerWithin(100ms));
  EXPECT_EQ(busy->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(Call(busy).ok());
  EXPECT_TRUE(Call().ok());  // a newcomer gets in
}

}  // namespace
}  // namespace hx::grpc_testing
