// A bounded ping against a MongoDB-wire server of the test's own that goes away and comes back,
// and against a server that takes connections and never answers. The client's pool would wait
// ten minutes for a server (longer than ctest lets the test run), so a bounded ping that waited
// for the pool, and not for its own limit, would not come back in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/errors/testing.h"
#include "pkg/mongo/client.h"
#include "pkg/testenv/private_servers.h"

namespace hx::mongo {
namespace {

using ::hx::testing::ErrorIs;
using std::chrono::milliseconds;
using std::chrono::minutes;

Client Connect(const std::string& uri) {
  ClientOptions options;
  options.uri = uri;
  options.server_selection_timeout = minutes(10);
  auto client = Client::Connect(options);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return *client;
}

TEST(BoundedPingIt, FailsWhileTheServerIsAwayAndAnswersAtOnceWhenItIsBack) {
  testenv::PrivateServers own;
  ASSERT_TRUE(own.Start("mongo")) << own.Output();
  Client client = Connect(own.Env("HX_TEST_MONGO"));
  HX_ASSERT_OK(client.Ping(milliseconds(1000)));
  // The pool has a connection and knows the server: nothing of that carries over to a bounded
  // ping once the server is gone.
  HX_ASSERT_OK(client.database("admin").RunCommand(Document().Append("ping", int32_t{1})));

  ASSERT_TRUE(own.Stop("mongo")) << own.Output();
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(client.Ping(milliseconds(1000)), ErrorIs(kUnavailable)) << "ping " << i;
  }
  ASSERT_TRUE(own.Start("mongo")) << own.Output();
  // The first ping after the server is back answers: no failure is remembered.
  HX_EXPECT_OK(client.Ping(milliseconds(1000)));
}

TEST(BoundedPingIt, FailsAgainstAServerThatNeverAnswers) {
  // A listening socket nobody accepts on: the system completes the connection, and no reply to
  // the handshake ever comes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The address's own time-outs are as long as the pool's: the ping's limit replaces them.
  Client client = Connect("mongodb://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                          "/?connectTimeoutMS=600000&socketTimeoutMS=600000"
                          "&serverSelectionTryOnce=false");
  EXPECT_THAT(client.Ping(milliseconds(300)), ErrorIs(kUnavailable));
  EXPECT_THAT(client.Ping(milliseconds(300)), ErrorIs(kUnavailable));
  ::close(fd);
}

}  // namespace
}  // namespace hx::mongo
