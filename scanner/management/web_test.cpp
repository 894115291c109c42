#include "scanner/management/web.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pkg/http/server/testing/hostile_checks.h"
#include "pkg/testenv/certs.h"

namespace hx::scanner::management {
namespace {

// A server running on a free loopback port for the length of a test.
class Serving {
 public:
  explicit Serving(std::unique_ptr<Web> web) : web_(std::move(web)) {
    thread_ = std::thread([this] {
      result_ = web_->Run();
      finished_ = true;
    });
    while (web_->Port() == 0 && !finished_) std::this_thread::yield();
  }
  ~Serving() { Stop(); }
  hx::Status Stop() {
    (void)web_->Shutdown();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int Port() const { return web_->Port(); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", Port());
    c.set_follow_location(false);
    return c;
  }

 private:
  std::unique_ptr<Web> web_;
  std::thread thread_;
  hx::Status result_;
  std::atomic<bool> finished_{false};
};

class FuncPlugin final : public WebPlugin {
 public:
  explicit FuncPlugin(std::function<hx::Status(Router&)> f) : f_(std::move(f)) {}
  hx::Status Register(Router& router) override { return f_(router); }

 private:
  std::function<hx::Status(Router&)> f_;
};

TEST(WebTest, PingRedirectsRecoveryAndRequestIds) {
  std::vector<std::string> ids;
  std::mutex mu;
  auto plugin = std::make_shared<FuncPlugin>([&](Router& router) -> hx::Status {
    Router group = router.Group("/metrics");
    group.Get("/", [&](const hx::http::Request&, hx::http::Response& res) {
      std::lock_guard lock(mu);
      ids.push_back(RequestId());
      res.set_content("{}", "application/json");
    });
    router.Get("/boom", [](const hx::http::Request&, hx::http::Response&) {
      throw std::runtime_error("handler fault");
    });
    return {};
  });
  auto web = NewWeb("127.0.0.1:0", {WithPlugin(plugin)});
  ASSERT_TRUE(web);
  Serving s(std::move(*web));
  auto c = s.Client();

  auto ping = c.Get("/check/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "pong");

  auto redirect = c.Get("/metrics");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/metrics/");

  ASSERT_EQ(c.Get("/metrics/")->status, 200);
  ASSERT_EQ(c.Get("/metrics/")->status, 200);

  auto boom = c.Get("/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(c.Get("/check/ping")->body, "pong");  // the server goes on
  EXPECT_EQ(c.Get("/nothing")->status, 404);

  std::lock_guard lock(mu);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;  // version 4
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_TRUE(s.Stop());
}

TEST(WebTest, PingWorksWithoutPlugins) {
  auto web = NewWeb("127.0.0.1:0");
  ASSERT_TRUE(web);
  Serving s(std::move(*web));
  EXPECT_EQ(s.Client().Get("/check/ping")->body, "pong");
}

TEST(WebTest, RunFailures) {
  // A plug-in whose registration fails: nothing is served.
  auto failing = std::make_shared<FuncPlugin>(
      [](Router&) -> hx::Status { return hx::Fail(hx::kInvalidArgument, "bad plugin"); });
  auto web = NewWeb("127.0.0.1:0", {WithPlugin(failing)});
  ASSERT_TRUE(web);
  auto st = (*web)->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bad plugin");

  // A busy address.
  auto first = NewWeb("127.0.0.1:0");
  ASSERT_TRUE(first);
  Serving s(std::move(*first));
  auto second = NewWeb("127.0.0.1:" + std::to_string(s.Port()));
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->Run());

  // Unreadable TLS files.
  auto tls = NewWeb("127.0.0.1:0", {WithTLS("/nonexistent/cert.pem", "/nonexistent/key.pem")});
  ASSERT_TRUE(tls);
  EXPECT_FALSE((*tls)->Run());

  // An option that fails ends construction.
  EXPECT_FALSE(NewWeb("127.0.0.1:0", {WithPlugin(nullptr)}));
}

TEST(WebTest, ShutdownBeforeRunMakesRunReturnAtOnce) {
  auto web = NewWeb("127.0.0.1:0");
  ASSERT_TRUE(web);
  EXPECT_TRUE((*web)->Shutdown());
  EXPECT_TRUE((*web)->Run());
}

TEST(WebTest, ServesHttpsWithCertificateAndKey) {
  testenv::TestFolder dir("web-tls");
  auto certs = testenv::TestCerts::Make(dir.path());
  ASSERT_TRUE(certs) << certs.error();

  auto web = NewWeb("127.0.0.1:0", {WithTLS(certs->server.cert, certs->server.key)});
  ASSERT_TRUE(web);
  Serving s(std::move(*web));
  httplib::SSLClient c("127.0.0.1", s.Port());
  c.enable_server_certificate_verification(false);
  auto res = c.Get("/check/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  // Plain HTTP is not served on a TLS port.
  EXPECT_FALSE(s.Client().Get("/check/ping"));
}

// The management server of the networker and of maestro (each with its metrics plug-in on
// this server) against clients that never end their request.
TEST(WebTest, HostileClientsAreBoundedInMemoryAndTime) {
  auto web = NewWeb("127.0.0.1:0");
  ASSERT_TRUE(web);
  Serving s(std::move(*web));
  ASSERT_NE(s.Port(), 0);
  hx::http::testing::ExpectHoldsUpAgainstHostileClients({.port = s.Port()});
}

}  // namespace
}  // namespace hx::scanner::management
