/*
 * Runs the gRPC server over real loopback connections, with a fake storage behind it. The fixture
 * starts an endpoint from config_ and limits_, which a test fills in before Start(), and then
 * calls it through a generated stub. Storing runs inline, so the stored count can be read as soon
 * as a call returns. CallWithoutMessage opens a call and sends no event, which separates what the
 * server decides from the metadata alone from what its handler does. The rest works on raw HTTP/2
 * connections, on TLS and on the results of Start() itself.
 */
#include "messenger/internal/server/grpc_server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "messenger/internal/storage/fake_storage.h"
#include "messenger/pkg/util/util.h"
#include "pkg/errors/testing.h"
#include "pkg/grpc/testing/raw_h2.h"

namespace hx::messenger::server {
namespace {

// The refused tokens are built around this one: the same length with other characters, one
// character longer (65), or behind a "Bearer " prefix (71).
const std::string kToken(64, 'k');

using storage::testing::FakeStorage;

// The members' order matters: they are destroyed from the last to the first, so the endpoint goes
// before config_, which the server holds by reference.
class GrpcServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and the channel is then built from Port(). It returns
  // void because the ASSERT macros leave a function with a bare return.
  void Start() {
    config_.server.grpc.addr = "127.0.0.1:0";
    auto ep = GrpcEndpoint::Start(
        config_, storage_,
        [](std::function<void()> job) {
          job();  // run inline: the test sees the store at once
          return hx::Status{};
        },
        limits_);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    endpoint_ = std::move(*ep);
    ASSERT_TRUE(endpoint_->Serving());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(endpoint_->Port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = service::NetworkService::NewStub(channel_);
  }
  // nullopt sends no authorization metadata at all, which is a different case from an empty
  // string. The items get the ids 0 to items - 1, so a stored count can be compared with the
  // argument.
  grpc::Status Call(const std::optional<std::string>& token, int items = 1) {
    grpc::ClientContext ctx;
    if (token) ctx.AddMetadata("authorization", *token);
    event::Event e;
    e.set_network_id("n");
    for (int i = 0; i < items; ++i) e.add_items()->set_item_id(std::to_string(i));
    ::network::Acknowledge ack;
    auto status = stub_->NewEvent(&ctx, e, &ack);
    // A refused call brings no reply message, so the acknowledgement is looked at on success only.
    if (status.ok()) {
      EXPECT_TRUE(ack.ack());
    }
    return status;
  }
  config::Config config_;
  GrpcLimits limits_;
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::unique_ptr<GrpcEndpoint> endpoint_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<service::NetworkService::Stub> stub_;
};

// A NewEvent call that sends its metadata and never a message: the server can answer it only
// from what the call's start carries.
class CallWithoutMessage {
 public:
  // Returns once the start operation has completed, so that Finish can follow it on the same
  // queue.
  CallWithoutMessage(const std::shared_ptr<grpc::Channel>& channel,
                     const std::optional<std::string>& token) {
    // The deadline also bounds the waits in Next(): whatever the server does, the call ends and
    // its tag comes back.
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    if (token) ctx_.AddMetadata("authorization", *token);
    grpc::GenericStub stub(channel);
    // The generated stub would send the event together with the metadata; the generic one, given
    // the method's full path, leaves the message to its caller.
    call_ = stub.PrepareCall(&ctx_, "/service.NetworkService/NewEvent", &cq_);
    call_->StartCall(Tag(1));
    Next(1);
  }
  // A completion queue must be shut down and drained before it is destroyed, and status_ must
  // outlive a pending Finish. An unfinished call is therefore cancelled and waited for first, then
  // the queue is emptied until Next returns false.
  ~CallWithoutMessage() {
    if (!finished_) {
      ctx_.TryCancel();
      (void)Status();
    }
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  void Cancel() { ctx_.TryCancel(); }
  // The call's end: its answer, or DEADLINE_EXCEEDED after 20 s.
  grpc::Status Status() {
    // Finish may be asked for once per call, so the answer is kept: a test can read it, and the
    // destructor then skips its own Finish.
    if (!finished_) {
      call_->Finish(&status_, Tag(2));
      Next(2);
      finished_ = true;
    }
    return status_;
  }

 private:
  // The tags are plain numbers in pointer form; they are compared and not dereferenced.
  static void* Tag(intptr_t n) { return reinterpret_cast<void*>(n); }
  // The ok flag is ignored on purpose of the flow: a start that fails still returns its tag, and
  // Finish then tells why.
  void Next(intptr_t want) {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok) && tag != Tag(want)) {
    }
  }

  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  grpc::Status status_;
  bool finished_ = false;
};

// Three items raise the stored count to 3, and it must still be 3 after the refused calls. All the
// refusals share one message, so the caller does not learn which part of its token was wrong.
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

// The token is checked when the call starts: a refused call is answered while its message is
// still unsent, and a large one is refused as a small one is, with nothing stored.
TEST_F(GrpcServerTest, RefusedTokensAreAnsweredBeforeAnyMessage) {
  config_.server.grpc.auth.token = kToken;
  Start();
  // No metadata, an empty value, a short one, a prefixed one, a wrong one of the right length, and
  // the right token with one character too many, which a comparison of the first 64 characters
  // alone would let in.
  const std::optional<std::string> kRefused[] = {
      std::nullopt, "", "short", "Bearer " + kToken, std::string(64, 'x'), kToken + "k"};
  for (const auto& token : kRefused) {
    CallWithoutMessage call(channel_, token);
    auto s = call.Status();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED) << token.value_or("(none)");
    EXPECT_EQ(s.error_message(), "failed to validate token") << token.value_or("(none)");
  }
  EXPECT_EQ(Call(std::string(64, 'x'), 150'000).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(storage_->stored, 0);
  // The same channel still serves after the refusals, and the count goes from 0 to exactly 2.
  EXPECT_TRUE(Call(kToken, 2).ok());
  EXPECT_EQ(storage_->stored, 2);
}

// Past the streams one connection may hold, a further call waits at the caller for one to end.
TEST_F(GrpcServerTest, StreamsPerConnectionAreCapped) {
  config_.server.grpc.auth.token = kToken;
  limits_.max_concurrent_streams = 4;
  Start();
  std::vector<std::unique_ptr<CallWithoutMessage>> held;
  // These carry the right token, so the check at the start lets them through, and each keeps its
  // stream open because its message never comes.
  for (int i = 0; i < 4; ++i)
    held.push_back(std::make_unique<CallWithoutMessage>(channel_, kToken));
  {
    // The bad token is the probe: had this fifth call reached the server, it would be refused at
    // once with UNAUTHENTICATED. Running into its own 2 s deadline shows that it was still waiting
    // for a stream.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    ctx.AddMetadata("authorization", "short");
    event::Event e;
    ::network::Acknowledge ack;
    EXPECT_EQ(stub_->NewEvent(&ctx, e, &ack).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Cancelling one call frees one of the four streams. The next bad token then gets its refusal,
  // which proves that it arrived.
  held[0]->Cancel();
  EXPECT_EQ(held[0]->Status().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(Call("short").error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

// A connection without calls is closed; the channel sees it go and leaves READY.
TEST_F(GrpcServerTest, IdleConnectionsAreClosed) {
  config_.server.grpc.auth.token = kToken;
  limits_.max_connection_idle = std::chrono::milliseconds(200);
  Start();
  ASSERT_TRUE(Call(kToken).ok());
  ASSERT_EQ(channel_->GetState(false), GRPC_CHANNEL_READY);
  // Returns true as soon as the state is no longer READY, and false if 20 s pass first; the idle
  // limit is 200 ms, so there is ample slack for a slow machine.
  EXPECT_TRUE(channel_->WaitForStateChange(
      GRPC_CHANNEL_READY, std::chrono::system_clock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(Call(kToken).ok());  // a new connection serves on
}

// A connection that has not sent the HTTP/2 preface and settings by the handshake deadline is
// closed; one that has stays.
TEST_F(GrpcServerTest, ASilentConnectionIsClosedAtTheHandshakeDeadline) {
  config_.server.grpc.auth.token = kToken;
  limits_.handshake_timeout = std::chrono::milliseconds(300);
  Start();
  grpc_testing::RawH2Connection silent(endpoint_->Port()), greeted(endpoint_->Port());
  ASSERT_TRUE(silent.Connected() && greeted.Connected());
  ASSERT_TRUE(greeted.Preface());
  // The silent side gets 10 s to see a close due after 300 ms. The greeted one is watched for 1 s,
  // more than three times the deadline, so its survival is no matter of timing.
  EXPECT_TRUE(silent.ClosedByPeerWithin(std::chrono::seconds(10)));
  EXPECT_FALSE(greeted.ClosedByPeerWithin(std::chrono::seconds(1)));
  EXPECT_TRUE(Call(kToken).ok());
}

// The listener's cap: past it, a newcomer still gets in (a silent connection of the address that
// holds the most makes room).
TEST_F(GrpcServerTest, AFullListenerLetsANewcomerIn) {
  config_.server.grpc.auth.token = kToken;
  // Eight silent connections against a cap of four force the listener to close some, and the first
  // one opened must be among them. The channel connects only at its first call, so Call() is one
  // more newcomer.
  limits_.max_connections = 4;
  Start();
  std::vector<std::unique_ptr<grpc_testing::RawH2Connection>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<grpc_testing::RawH2Connection>(endpoint_->Port()));
  }
  EXPECT_TRUE(silent.front()->ClosedByPeerWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(Call(kToken).ok());
}

// A call lasts no longer than its connection's age and grace, whatever deadline the caller set.
TEST_F(GrpcServerTest, ACallEndsWithItsConnectionsAge) {
  config_.server.grpc.auth.token = kToken;
  limits_.max_connection_age = std::chrono::milliseconds(200);
  limits_.max_connection_age_grace = std::chrono::milliseconds(200);
  Start();
  // Age and grace come to about 400 ms, far below the call's own 20 s deadline. UNAVAILABLE
  // therefore shows the server ending the connection, where DEADLINE_EXCEEDED would mean that the
  // caller gave up.
  CallWithoutMessage call(channel_, kToken);
  EXPECT_EQ(call.Status().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// The same check on TLS connections.
TEST_F(GrpcServerTest, TlsCallsAreCheckedWhenTheyStartToo) {
  namespace fs = std::filesystem;
  // The random suffix keeps test runs on one machine out of each other's files.
  const fs::path dir =
      fs::temp_directory_path() / ("hx-grpc-tls-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  util::CertificateOptions o;
  o.organization = "Test";
  o.host = "localhost,127.0.0.1";
  o.ca = "1";
  o.ecdsa_curve = "P256";
  o.output = dir.string() + "/";
  std::ostringstream log;
  HX_ASSERT_OK(util::GenerateCertificates(o, log));
  config_.server.grpc.auth.token = kToken;
  config_.server.cert.cert_file = (dir / "cert.pem").string();
  config_.server.cert.key_file = (dir / "key.pem").string();
  Start();
  std::ifstream in(dir / "cert.pem", std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  grpc::SslCredentialsOptions tls;
  // The generated certificate serves as the client's trust root too, so no system certificates are
  // involved.
  tls.pem_root_certs = pem.str();
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  // Replaces the plain-text channel and stub that Start() made, which cannot talk to a TLS
  // listener. The name override makes the client check the certificate against "localhost" while
  // it dials 127.0.0.1.
  channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(endpoint_->Port()),
                                       grpc::SslCredentials(tls), args);
  stub_ = service::NetworkService::NewStub(channel_);
  {
    CallWithoutMessage call(channel_, "short");
    auto s = call.Status();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED) << s.error_message();
    EXPECT_EQ(s.error_message(), "failed to validate token");
  }
  EXPECT_TRUE(Call(kToken, 2).ok());
  EXPECT_EQ(storage_->stored, 2);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// With no token set in the configuration the server lets nobody in, rather than everybody.
TEST_F(GrpcServerTest, EmptyConfiguredTokenRefusesEveryCall) {
  Start();
  EXPECT_EQ(Call(kToken).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

// An entry mapped to false is refused just like an absent one; only true admits. The changes made
// after Start() take effect because the server reads config_ through its reference. The token is
// right throughout, so PERMISSION_DENIED comes from the address check.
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

// The flag is flipped after Start(), so the writer's health must be asked for on each call and not
// once at startup.
TEST_F(GrpcServerTest, UnhealthyWriterRefusesEvents) {
  config_.server.grpc.auth.token = kToken;
  Start();
  storage_->writer_healthy = false;
  auto s = Call(kToken);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "writer service is not healthy");
}

// Null storage and submit are enough here, as no call is made. An empty address is a success that
// does not serve, while unreadable certificates and an impossible address are errors.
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
  // 256 does not fit an IPv4 octet, so there is no address to listen on.
  c.server.grpc.addr = "256.1.1.1:1";
  EXPECT_FALSE(GrpcEndpoint::Start(c, nullptr, nullptr).has_value());
}

}  // namespace
}  // namespace hx::messenger::server
