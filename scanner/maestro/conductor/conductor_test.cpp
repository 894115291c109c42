#include "scanner/maestro/conductor/conductor.h"

#include <gtest/gtest.h>

namespace hx::scanner::maestro {
namespace {

TEST(CommandLine, TheNetworkersArguments) {
  network::NetworkFolder f;
  f.set_network_id("net-7");
  f.set_tenant("acme");
  f.set_path("/mnt//share/./a/../with blank");
  auto d = DefaultCommandProvider(f, {"/opt/hx//bin/./networker", "conf/../networker.yaml", {}},
                                  "node-1");
  EXPECT_EQ(d.program, "/opt/hx/bin/networker");
  EXPECT_EQ(d.args, (std::vector<std::string>{"run", "-i", "net-7", "-p", "/mnt/share/with blank",
                                              "-t", "acme", "-m", "node-1", "-c",
                                              "networker.yaml"}));
}

TEST(CommandLine, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},          {"/", "/"},       {"a//b", "a/b"}, {"./a/./b/", "a/b"},
               {"/a/../../b", "/b"}, {"../a/..", ".."}, {"a/..", "."},  {"//x///y", "/x/y"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(CommandLine, HostAndPort) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", 9000), "10.0.0.5:9000");
  EXPECT_EQ(JoinHostPort("::1", 9000), "[::1]:9000");
  auto port = FreePort();
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_GT(*port, 0);
}

}  // namespace
}  // namespace hx::scanner::maestro
