// pkg/etcd/client_test.cpp: what the client decides without a server.
#include "pkg/etcd/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace hx::etcd {
namespace {

// The range end is the smallest key after every key with the prefix: the last byte raised by one,
// so '/' (0x2f) becomes '0' (0x30). A trailing 0xff cannot be raised and is dropped first, which
// turns "a\xff" into "b". When no byte can be raised, the result is a single zero byte, which etcd
// reads as no upper bound.
TEST(PrefixRangeEndTest, Cases) {
  const struct {
    std::string prefix, want;
  } kCases[] = {
      {"a", "b"},
      {"/services/nss/", "/services/nss0"},
      {std::string("a\xff", 2), "b"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& c : kCases) EXPECT_EQ(PrefixRangeEnd(c.prefix), c.want) << c.prefix;
}

class ClientOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("hx-etcd-opts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "ca.pem")
        << "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
    std::ofstream(dir_ / "junk.pem") << "not a certificate\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// These settings must be refused by New itself, before any request. A CA file that is missing
// gives kNotFound, while one that exists but is not PEM gives kInvalidArgument.
TEST_F(ClientOptionsTest, RefusesBadSettings) {
  const struct {
    const char* name;
    ClientOptions options;
    std::error_code want;
  } kCases[] = {
      {"no endpoints", {}, kNoEndpoints},
      {"cert without key",
       {.endpoints = {"127.0.0.1:2379"}, .tls = TlsOptions{.cert_file = Path("ca.pem")}},
       kInvalidArgument},
      {"key without cert",
       {.endpoints = {"127.0.0.1:2379"}, .tls = TlsOptions{.key_file = Path("ca.pem")}},
       kInvalidArgument},
      {"mixed schemes", {.endpoints = {"http://a:1", "https://b:2"}}, kInvalidArgument},
      {"CA file not PEM",
       {.endpoints = {"127.0.0.1:2379"}, .tls = TlsOptions{.ca_file = Path("junk.pem")}},
       kInvalidArgument},
      {"CA file missing",
       {.endpoints = {"127.0.0.1:2379"}, .tls = TlsOptions{.ca_file = Path("none.pem")}},
       kNotFound},
  };
  for (const auto& c : kCases) {
    auto client = Client::New(c.options);
    ASSERT_FALSE(client) << c.name;
    EXPECT_TRUE(hx::is(client.error(), c.want)) << c.name << ": " << client.error().message();
  }
}

TEST_F(ClientOptionsTest, ErrorsNeverShowThePassword) {
  ClientOptions o{.endpoints = {"127.0.0.1:1"},
                  .username = "u",
                  .password = "s3cret-pw",
                  .request_timeout = std::chrono::milliseconds(300)};
  // The settings are valid, so New succeeds and the failure comes from Get. Depending on whether
  // the connection is refused or the 300 ms run out first, it is kUnavailable or kTimeout.
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  auto got = (*client)->Get("k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(hx::is(got.error(), kUnavailable) || hx::is(got.error(), kTimeout))
      << got.error().message();
  EXPECT_EQ(got.error().message().find("s3cret-pw"), std::string::npos);
}

}  // namespace
}  // namespace hx::etcd
