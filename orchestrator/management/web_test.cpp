#include "orchestrator/management/web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include "orchestrator/actor/engine.h"
#include "orchestrator/actor/messages.h"
#include "orchestrator/management/server_actor.h"
#include "pkg/http/server/testing/hostile_checks.h"
#include "pkg/testenv/certs.h"

namespace hx::orchestrator::management {
namespace {

using namespace std::chrono_literals;

// Runs a server on a free loopback port for the length of a test.
class Running {
 public:
  explicit Running(std::vector<OptionFn> options) {
    options.insert(options.begin(), WithHost("127.0.0.1:0"));
    auto w = NewWeb(std::move(options));
    if (!w) throw std::runtime_error(w.error().message());
    web = std::move(*w);
    thread = std::thread([this] { served = web->Serve(); });
    for (int i = 0; i < 5000 && web->Port() == 0; ++i) std::this_thread::sleep_for(1ms);
    if (web->Port() == 0) throw std::runtime_error("server did not start");
  }
  ~Running() {
    web->Stop();
    thread.join();
  }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", web->Port()); }

  std::unique_ptr<Web> web;
  std::thread thread;
  hx::Status served;
};

class FuncPlugin : public WebPlugin {
 public:
  explicit FuncPlugin(std::function<void(Router&)> f) : f_(std::move(f)) {}
  hx::Status Register(Router& router) override {
    f_(router);
    return {};
  }

 private:
  std::function<void(Router&)> f_;
};

TEST(WebTest, PingCarriesRequestIdInItsLog) {
  auto sink = std::make_shared<log::MemorySink>();
  Running s({WithLogger(log::Logger(sink))});
  auto c = s.Client();
  auto r = c.Get("/check/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "pong");
  bool found = false;
  for (const auto& rec : sink->Records()) {
    if (rec.message != "Received ping request") continue;
    ASSERT_FALSE(rec.attrs.empty());
    EXPECT_EQ(rec.attrs[0].key, "request-id");
    EXPECT_EQ(rec.attrs[0].value.size(), 36u);
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST(WebTest, DebugModeWritesOneAccessLogLinePerRequest) {
  for (const std::string mode : {"debug", "release"}) {
    SetMode(mode);
    ::testing::internal::CaptureStdout();
    {
      Running s({WithBasicAuth("admin", "s3cret")});
      auto c = s.Client();
      c.set_basic_auth("admin", "s3cret");
      ASSERT_TRUE(c.Get("/check/ping"));
      ASSERT_TRUE(c.Get("/nowhere"));
      ASSERT_TRUE(s.Client().Get("/check/ping"));  // no credentials
      // A decoded path cannot write a line of its own: control bytes are escaped.
      ASSERT_TRUE(c.Get("/a%0D%0A[HX-MGMT]%20forged%00%1B"));
    }  // stopping the server waits for its request tasks
    const std::string out = ::testing::internal::GetCapturedStdout();
    SetMode("release");
    if (mode == "release") {
      EXPECT_EQ(out, "");
      continue;
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 4u) << out;
    const std::regex line(
        R"re(\[HX-MGMT\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d+) \| 127\.0\.0\.1 \| GET "(.*)")re");
    // Each line is written once its answer has gone out, so two requests in a row may be logged
    // in either order.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      got.emplace_back(m[1], m[2]);
    }
    EXPECT_THAT(got, ::testing::UnorderedElementsAre(
                         std::pair<std::string, std::string>{"200", "/check/ping"},
                         std::pair<std::string, std::string>{"404", "/nowhere"},
                         std::pair<std::string, std::string>{"401", "/check/ping"},
                         std::pair<std::string, std::string>{
                             "404", "/a\\r\\n[HX-MGMT] forged\\x00\\x1b"}));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("s3cret")));
  }
}

TEST(WebTest, BasicAuthentication) {
  auto sink = std::make_shared<log::MemorySink>();
  Running s({WithLogger(log::Logger(sink)), WithBasicAuth("admin", "s3cret")});
  EXPECT_TRUE(sink->Has("With basic auth enabled"));
  auto c = s.Client();
  auto none = c.Get("/check/ping");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->get_header_value("WWW-Authenticate"), "Basic realm=\"Authorization Required\"");
  struct Case {
    std::string user, password;
    int status;
  };
  for (const Case& k :
       {Case{"admin", "s3cret", 200}, Case{"admin", "s3cre", 401}, Case{"admin", "s3cret!", 401},
        Case{"Admin", "s3cret", 401}, Case{"", "", 401}}) {
    auto cc = s.Client();
    cc.set_basic_auth(k.user, k.password);
    auto r = cc.Get("/check/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.user << ":" << k.password;
  }
}

TEST(WebTest, EmptyPasswordIsPartOfTheAccount) {
  Running s({WithBasicAuth("ops", "")});
  auto c = s.Client();
  c.set_basic_auth("ops", "");
  auto r = c.Get("/check/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(WebTest, NonLoopbackAddressNeedsCredentials) {
  struct Case {
    std::string host;
    bool auth;
    bool ok;
  };
  for (const Case& k : {Case{"", false, true}, Case{"127.0.0.1:15025", false, true},
                        Case{"localhost:9000", false, true}, Case{"[::1]:9000", false, true},
                        Case{"0.0.0.0:15025", false, false}, Case{":15025", false, false},
                        Case{"10.1.2.3:15025", false, false}, Case{"0.0.0.0:15025", true, true}}) {
    std::vector<OptionFn> options{WithHost(k.host)};
    if (k.auth) options.push_back(WithBasicAuth("u", "p"));
    auto w = NewWeb(std::move(options));
    EXPECT_EQ(w.has_value(), k.ok) << k.host;
    if (w && k.host.empty()) {
      EXPECT_EQ((*w)->Host(), "127.0.0.1:15025");
    }
  }
}

TEST(WebTest, PathParametersGroupsAndRecovery) {
  auto plugin = std::make_shared<FuncPlugin>([](Router& r) {
    auto g = r.Group("/api/v1");
    g.Get("/:tenant/queues/:queue/info", [](Context& ctx) {
      ctx.res.set_content(ctx.Param("tenant") + "|" + ctx.Param("queue"), "text/plain");
    });
    g.Get("/fail", [](Context&) { throw std::runtime_error("boom"); });
  });
  Running s({WithPlugin(plugin)});
  auto c = s.Client();
  auto r = c.Get("/api/v1/acme/queues/jobs.v2/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "acme|jobs.v2");
  auto miss = c.Get("/api/v1/acme/queues/jobs/other");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
  auto boom = c.Get("/api/v1/fail");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  auto after = c.Get("/check/ping");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

class FailingPlugin : public WebPlugin {
 public:
  hx::Status Register(Router&) override { return hx::Fail(hx::kInvalidArgument, "bad plugin"); }
};

TEST(WebTest, FailedServerStopsItsActor) {
  for (OptionFn failing : {WithTLS("/nonexistent/cert.pem", "/nonexistent/key.pem"),
                           WithPlugin(std::make_shared<FailingPlugin>())}) {
    std::vector<OptionFn> options{failing};
    auto sink = std::make_shared<log::MemorySink>();
    options.push_back(WithHost("127.0.0.1:0"));
    options.push_back(WithLogger(log::Logger(sink)));
    auto web = NewWeb(options);
    ASSERT_TRUE(web.has_value());
    std::shared_ptr<Web> shared = std::move(*web);
    actor::Engine engine;
    auto pid = engine.Spawn(NewManagement(log::Logger(sink), shared), "query", "metrics");
    auto pong = engine.Request(pid, actor::Ping{}, 5s);
    ASSERT_TRUE(pong.has_value());
    engine.Send(pid, StartServer{});
    for (int i = 0; i < 5000 && engine.Alive(pid); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(engine.Alive(pid));
    EXPECT_TRUE(sink->Has("[management-server] server failed"));
    EXPECT_TRUE(sink->Has("[management-server] node stopped"));
    EXPECT_EQ(shared->Port(), 0);
  }
}

TEST(WebTest, ATakenPortIsRefused) {
  Running first({});
  const std::string host = "127.0.0.1:" + std::to_string(first.web->Port());
  auto second = NewWeb({WithHost(host)});
  ASSERT_TRUE(second.has_value());
  auto served = (*second)->Serve();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(),
            "listen tcp " + host + ": cannot bind (address in use or not available)");
  EXPECT_EQ(first.Client().Get("/check/ping")->body, "pong");
}

TEST(WebTest, ServesOverTls) {
  testenv::TestFolder dir("mgmt-tls");
  auto certs = testenv::TestCerts::Make(dir.path());
  ASSERT_TRUE(certs) << certs.error();
  {
    Running s({WithTLS(certs->server.cert, certs->server.key)});
    EXPECT_TRUE(s.web->HasTLS());
    httplib::SSLClient c("127.0.0.1", s.web->Port());
    c.enable_server_certificate_verification(false);
    auto r = c.Get("/check/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong");
    auto plain = s.Client().Get("/check/ping");
    EXPECT_FALSE(plain && plain->status == 200);
  }
}

// With basic authentication, as off the loopback: the limits hold before the check as well.
TEST(WebTest, HostileClientsAreBoundedInMemoryAndTime) {
  for (bool auth : {false, true}) {
    std::vector<OptionFn> options;
    if (auth) options.push_back(WithBasicAuth("admin", "pw"));
    Running r(std::move(options));
    hx::http::testing::ExpectHoldsUpAgainstHostileClients(
        {.port = r.web->Port(),
         .headers = auth ? "Authorization: " + http::BasicAuthHeader("admin", "pw") + "\r\n"
                         : std::string(),
         .pid = 0,
         .refused_status = auth ? 401 : 0});
  }
}

}  // namespace
}  // namespace hx::orchestrator::management
