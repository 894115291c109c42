// The library's users open sockets without starting the network themselves.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <string>

namespace Nelvor::System {
namespace {

TEST(NetworkStartTest, SocketsOpenWithoutAStartOfTheirOwn) {
  // Port 0 lets the system pick a free port, which the next line reads back.
  Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
  ASSERT_GT(server.address().port(), 0);
  Poco::Net::StreamSocket client;
  // The listening socket queues the connection, so connect can finish before acceptConnection is
  // called and one thread is enough for both ends.
  client.connect(server.address());
  Poco::Net::StreamSocket accepted = server.acceptConnection();
  EXPECT_EQ(client.sendBytes("hi", 2), 2);
  char buf[2] = {};
  EXPECT_EQ(accepted.receiveBytes(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

}  // namespace
}  // namespace Nelvor::System
