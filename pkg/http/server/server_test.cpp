#include "pkg/http/server/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "pkg/http/server/testing/hostile_checks.h"
#include "pkg/http/server/testing/hostile_client.h"
#include "pkg/testenv/certs.h"
#include "pkg/testenv/wait.h"

namespace hx::http {
namespace {

// A server made by the base, serving on a free loopback port for the length of a test.
class Serving {
 public:
  explicit Serving(std::shared_ptr<Server> srv, const std::string& host = "127.0.0.1:0") {
    auto port = base.Bind(std::move(srv), host);
    if (!port) {
      error = port.error().message();
      return;
    }
    thread = std::thread([this] { served = base.Serve(); });
  }
  ~Serving() {
    base.Stop();
    if (thread.joinable()) thread.join();
  }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", base.Port()); }

  Base base;
  std::thread thread;
  bool served = false;
  std::string error;
};

TEST(ServerBaseTest, AuthenticationRequestIdsFaultsAndAccessLog) {
  std::shared_ptr<Server> srv = MakeServer(nullptr);
  ASSERT_TRUE(srv);
  std::mutex mu;
  std::vector<std::string> admitted, seen, faults, log;
  InstallMiddleware(*srv, {.basic_auth_header = BasicAuthHeader("admin", "s3cret"),
                           .on_request =
                               [&](const std::string& id) {
                                 std::lock_guard lock(mu);
                                 admitted.push_back(id);
                               },
                           .on_fault =
                               [&](const Request& req, const std::optional<std::string>& what) {
                                 std::lock_guard lock(mu);
                                 faults.push_back(req.path + ": " + what.value_or("?"));
                               },
                           .access_log =
                               [&](const Request& req, const Response& res,
                                   std::chrono::steady_clock::duration latency) {
                                 std::lock_guard lock(mu);
                                 EXPECT_GE(latency.count(), 0);
                                 log.push_back(std::to_string(res.status) + " " + req.path);
                               }});
  srv->Get("/id", [&](const Request&, Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(RequestId());
    res.set_content(RequestId(), "text/plain");
  });
  srv->Get("/boom", [](const Request&, Response&) { throw std::runtime_error("handler fault"); });
  srv->Get("/odd", [](const Request&, Response&) { throw 42; });
  Serving s(srv);
  ASSERT_EQ(s.error, "");

  auto anonymous = s.Client().Get("/id");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->get_header_value("WWW-Authenticate"),
            "Basic realm=\"Authorization Required\"");
  for (auto [user, password] :
       {std::pair{"admin", "s3cre"}, {"admin", "s3cret!"}, {"Admin", "s3cret"}, {"", ""}}) {
    auto c = s.Client();
    c.set_basic_auth(user, password);
    EXPECT_EQ(c.Get("/id")->status, 401) << user << ":" << password;
  }

  auto c = s.Client();
  c.set_basic_auth("admin", "s3cret");
  auto one = c.Get("/id");
  auto two = c.Get("/id");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->body.size(), 36u);
  EXPECT_NE(one->body, two->body);
  auto boom = c.Get("/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "");
  EXPECT_EQ(c.Get("/odd")->status, 500);
  EXPECT_EQ(c.Get("/id")->status, 200);  // the server goes on

  // A request's access-log line is written once its reply has gone out: wait for the last one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      if (log.size() >= 10u) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(admitted.size(), 5u);  // refused requests get no id
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], one->body);
  EXPECT_EQ(seen[0], admitted[0]);
  EXPECT_EQ(faults, (std::vector<std::string>{"/boom: handler fault", "/odd: ?"}));
  // Each request came on a connection of its own, so two lines may be written in either order.
  std::vector<std::string> lines = log;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"200 /id", "200 /id", "200 /id", "401 /id", "401 /id",
                                             "401 /id", "401 /id", "401 /id", "500 /boom",
                                             "500 /odd"}));
}

TEST(ServerBaseTest, ATakenPortIsRefused) {
  Serving first(MakeServer(nullptr));
  ASSERT_EQ(first.error, "");
  const std::string host = "127.0.0.1:" + std::to_string(first.base.Port());
  Serving second(MakeServer(nullptr), host);
  EXPECT_EQ(second.error, "listen tcp " + host + ": cannot bind (address in use or not available)");
  EXPECT_EQ(second.base.Port(), 0);
  Serving bad(MakeServer(nullptr), "127.0.0.1");
  EXPECT_EQ(bad.error, "address 127.0.0.1: missing port in address");
}

TEST(ServerBaseTest, StopBeforeBindOrBeforeServeIsNotLost) {
  Base early;
  early.Stop();
  auto port = early.Bind(MakeServer(nullptr), "127.0.0.1:0");
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 0);
  EXPECT_TRUE(early.Stopped());

  for (int i = 0; i < 20; ++i) {
    Base late;
    ASSERT_TRUE(late.Bind(MakeServer(nullptr), "127.0.0.1:0"));
    std::thread stopper([&] { late.Stop(); });
    EXPECT_TRUE(late.Serve());  // returns although the stop may have come first
    stopper.join();
  }
}

TEST(ServerBaseTest, TlsWithBothFilesAndRefusedFiles) {
  testenv::TestFolder dir("http-tls");
  auto certs = testenv::TestCerts::Make(dir.path());
  ASSERT_TRUE(certs) << certs.error();

  TlsFiles files{certs->server.cert, certs->server.key};
  std::shared_ptr<Server> srv = MakeServer(&files);
  ASSERT_TRUE(srv);
  srv->Get("/ping", [](const Request&, Response& res) { res.set_content("pong", "text/plain"); });
  Serving s(srv);
  ASSERT_EQ(s.error, "");
  httplib::SSLClient c("localhost", s.base.Port());
  c.set_ca_cert_path(certs->ca.cert.c_str());
  c.enable_server_certificate_verification(true);
  auto r = c.Get("/ping");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "pong");
  EXPECT_FALSE(s.Client().Get("/ping"));  // no plain HTTP on a TLS port

  for (const TlsFiles& bad : {TlsFiles{"/nonexistent/cert.pem", certs->server.key},
                              TlsFiles{certs->server.cert, "/nonexistent/key.pem"},
                              TlsFiles{certs->server.cert, certs->client.key}}) {
    EXPECT_FALSE(MakeServer(&bad)) << bad.cert_file << " " << bad.key_file;
  }
}

// A server with a ping route under `limits`.
std::shared_ptr<Server> PingServer(ServerLimits limits = {}) {
  auto srv = std::make_shared<Server>(limits);
  srv->Get("/check/ping",
           [](const Request&, Response& res) { res.set_content("pong", "text/plain"); });
  srv->Post("/check/ping",
            [](const Request&, Response& res) { res.set_content("pong", "text/plain"); });
  return srv;
}

// Each flood is cut off at its limit: the connection is closed with the refusal's status and
// the process holds no more than a few buffers for it.
TEST(ServerLimitsTest, EndlessHeadsAndBodiesAreCutOff) {
  constexpr std::size_t kBound = 64 << 20;
  Serving s(PingServer());
  ASSERT_EQ(s.error, "");
  const struct {
    testing::Flood flood;
    const char* status;
  } kCases[] = {{testing::Flood::kEndlessLine, "HTTP/1.1 414 "},
                {testing::Flood::kEndlessHeaders, "HTTP/1.1 431 "},
                {testing::Flood::kChunkedBody, "HTTP/1.1 413 "}};
  for (const auto& c : kCases) {
    const auto r = testing::FloodRequest(s.base.Port(), c.flood, 1ull << 30, kBound);
    EXPECT_TRUE(r.closed) << c.status;
    EXPECT_LT(r.peak_growth, kBound) << c.status;
    EXPECT_LT(r.sent, std::uint64_t{64} << 20) << c.status;
    EXPECT_EQ(r.reply.substr(0, 13), c.status) << r.reply.substr(0, 200);
  }
  EXPECT_EQ(testing::GetStatus(s.base.Port(), "/check/ping", std::chrono::seconds(10)), 200);
}

// Connections that never finish their request hold no thread: with one worker and 200 of them
// open, a new request is answered at once; each is closed at the request deadline.
TEST(ServerLimitsTest, SlowClientsHoldNoWorkerAndMeetTheDeadline) {
  ServerLimits limits;
  limits.workers = 1;
  limits.request_timeout = std::chrono::seconds(1);
  Serving s(PingServer(limits));
  ASSERT_EQ(s.error, "");
  testing::SlowClients slow(s.base.Port(), 200, std::chrono::milliseconds(200));
  ASSERT_EQ(slow.Connected(), 200);
  // A keep-alive connection left idle after its request holds no worker either.
  httplib::Client idle = s.Client();
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/check/ping"));
  EXPECT_EQ(testing::GetStatus(s.base.Port(), "/check/ping", std::chrono::seconds(2)), 200);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slow.ClosedByServer() < 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(slow.ClosedByServer(), 200);
}

// A full listener makes room for a new caller by closing a connection that has not sent its
// head, of the source that holds the most: another source, and the keep-alive callers of a
// third, are answered; the source's own newcomer too, in place of one of its others.
TEST(ServerLimitsTest, AFullListenerMakesRoomFromTheSourceHoldingTheMost) {
  ServerLimits limits;
  limits.max_connections = 3;
  Serving s(PingServer(limits));
  ASSERT_EQ(s.error, "");
  {
    testing::SlowClients slow(s.base.Port(), 3, std::chrono::seconds(1));
    ASSERT_EQ(slow.Connected(), 3);
    EXPECT_EQ(testing::GetStatus(s.base.Port(), "/check/ping", std::chrono::seconds(10)), 200);
    EXPECT_EQ(testing::GetStatus(s.base.Port(), "/check/ping", std::chrono::seconds(10), "",
                                 "127.0.0.2"),
              200);
    hx::testenv::WaitUntil([&] { return slow.ClosedByServer() >= 1; }, std::chrono::seconds(10));
    EXPECT_GE(slow.ClosedByServer(), 1);
  }
  limits.max_connections = 40;
  Serving wide(PingServer(limits));
  ASSERT_EQ(wide.error, "");
  const auto r = testing::CheckFairShares(wide.base.Port(), "/check/ping", "", 100, 20);
  EXPECT_EQ(r.held, 100);
  EXPECT_EQ(r.newcomers_answered, r.newcomers);
  EXPECT_EQ(r.calls, 40);
  EXPECT_EQ(r.calls_answered, r.calls);
}

// A cap per source address is a setting: off, one source may hold the whole listener.
TEST(ServerLimitsTest, ACapPerSourceWhenSet) {
  ServerLimits limits;
  limits.max_per_source = 3;
  Serving s(PingServer(limits));
  ASSERT_EQ(s.error, "");
  testing::SlowClients slow(s.base.Port(), 3, std::chrono::seconds(1));
  ASSERT_EQ(slow.Connected(), 3);
  EXPECT_EQ(testing::GetStatus(s.base.Port(), "/check/ping", std::chrono::seconds(10)), -1);
  EXPECT_EQ(testing::GetStatus(s.base.Port(), "/check/ping", std::chrono::seconds(10), "",
                               "127.0.0.2"),
            200);
}

// A connection of this test's own, held open with what it sent.
class Held {
 public:
  Held(int port, const std::string& bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(bytes.size());
  }
  ~Held() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // Whether the server sends `want` (from the start of what it sends) within `wait`.
  bool Receives(const std::string& want, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::string got;
    while (got.size() < want.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want.size() - got.size()), 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got == want;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Who calls is settled on the head: a refused request is answered and closed before its body
// is read, and only an admitted one is told to go on with its body.
TEST(ServerLimitsTest, AdmissionOnTheHeadBeforeTheBody) {
  ServerLimits limits;
  limits.body_idle_timeout = std::chrono::milliseconds(500);
  auto srv = PingServer(limits);
  InstallMiddleware(*srv, {.basic_auth_header = BasicAuthHeader("admin", "pw"),
                           .on_request = {},
                           .on_fault = {},
                           .access_log = {}});
  Serving s(srv);
  ASSERT_EQ(s.error, "");
  const auto r = testing::SendRefusedBodies(s.base.Port(), "/check/ping", "", 8,
                                            std::uint64_t{32} << 20, 401, 0);
  EXPECT_EQ(r.refused, 8) << r.first_reply;
  EXPECT_LT(r.peak_growth, std::size_t{32} << 20);

  const std::string head = "POST /check/ping HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                           "Content-Length: 10\r\n";
  const auto refused = testing::SendAndRead(s.base.Port(), head + "\r\n", std::chrono::seconds(10));
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.reply.rfind("HTTP/1.1 401 ", 0), 0u) << refused.reply;
  EXPECT_EQ(refused.reply.find("100 Continue"), std::string::npos);
  // Admitted, the head is told to go on; its body never comes and the connection is closed.
  const auto admitted = testing::SendAndRead(
      s.base.Port(), head + "Authorization: " + BasicAuthHeader("admin", "pw") + "\r\n\r\n",
      std::chrono::seconds(10));
  EXPECT_TRUE(admitted.closed);
  EXPECT_EQ(admitted.reply, "HTTP/1.1 100 Continue\r\n\r\n");
}

// The bodies in flight share the listener's budget: one that would pass it is answered 503
// with Retry-After at once, declared or chunked; once the others are gone it is taken.
TEST(ServerLimitsTest, BodiesShareTheListenersBudget) {
  ServerLimits limits;
  limits.body_budget = 1 << 20;
  // The first body is held for the whole test, however slowly a busy machine runs it.
  limits.request_timeout = std::chrono::seconds(120);
  limits.body_idle_timeout = std::chrono::seconds(120);
  Serving s(PingServer(limits));
  ASSERT_EQ(s.error, "");
  const int port = s.base.Port();
  const std::string post = "POST /check/ping HTTP/1.1\r\nHost: h\r\n";
  const std::string declared = post + "Content-Length: 700000\r\n\r\n";
  {
    // The first body's bytes are held once its head is admitted, which "100 Continue" tells.
    Held first(port, post + "Expect: 100-continue\r\nContent-Length: 700000\r\n\r\n");
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(first.Receives("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::seconds(30)));
    const testing::Exchange second = testing::SendAndRead(port, declared, std::chrono::seconds(10));
    EXPECT_EQ(second.reply.rfind("HTTP/1.1 503 ", 0), 0u) << second.reply;
    EXPECT_NE(second.reply.find("Retry-After: 1\r\n"), std::string::npos) << second.reply;
    EXPECT_TRUE(second.closed);
    const std::string chunk(400000, 'c');
    const auto chunked = testing::SendAndRead(
        port, post + "Transfer-Encoding: chunked\r\n\r\n61a80\r\n" + chunk + "\r\n",
        std::chrono::seconds(10));
    EXPECT_EQ(chunked.reply.rfind("HTTP/1.1 503 ", 0), 0u) << chunked.reply.substr(0, 200);
    // Within what is left the server takes a body.
    auto small = s.Client().Post("/check/ping", std::string(100000, 'b'), "text/plain");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (status != 200 && std::chrono::steady_clock::now() < until) {
    auto big = s.Client().Post("/check/ping", std::string(700000, 'b'), "text/plain");
    status = big ? big->status : -1;
  }
  EXPECT_EQ(status, 200);
}

// A head, a body and a TLS handshake each have their own deadline, well within the request's.
TEST(ServerLimitsTest, HeadBodyAndHandshakeDeadlines) {
  ServerLimits limits;
  limits.request_timeout = std::chrono::seconds(60);
  limits.idle_timeout = std::chrono::seconds(60);
  limits.head_timeout = std::chrono::milliseconds(300);
  limits.body_idle_timeout = std::chrono::milliseconds(300);
  Serving s(PingServer(limits));
  ASSERT_EQ(s.error, "");
  for (const std::string& bytes :
       {std::string("G"), std::string("POST /check/ping HTTP/1.1\r\nHost: h\r\n"
                                      "Content-Length: 100\r\n\r\n0123456789")}) {
    const auto r = testing::SendAndRead(s.base.Port(), bytes, std::chrono::seconds(20));
    EXPECT_TRUE(r.closed) << bytes;
    EXPECT_EQ(r.reply, "") << bytes;
  }

  testenv::TestFolder dir("http-handshake");
  auto certs = testenv::TestCerts::Make(dir.path());
  ASSERT_TRUE(certs) << certs.error();
  TlsFiles files{certs->server.cert, certs->server.key};
  std::shared_ptr<Server> tls = MakeServer(&files, limits);
  ASSERT_TRUE(tls);
  Serving t(tls);
  ASSERT_EQ(t.error, "");
  const auto silent = testing::SendAndRead(t.base.Port(), "", std::chrono::seconds(20));
  EXPECT_TRUE(silent.closed);
}

// Framing that HTTP/1.1 does not allow is answered 400 (501: a coding not known here) once and
// the connection closed, so no body is read as a second request; the status line is in the
// request's version.
TEST(ServerLimitsTest, StrictFramingAndTheRequestsVersion) {
  Serving s(PingServer());
  ASSERT_EQ(s.error, "");
  testing::ExpectStrictFraming({.port = s.base.Port()});
  auto keep = testing::SendAndRead(
      s.base.Port(),
      "GET /check/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /check/ping HTTP/1.1\r\n"
      "Host: h\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(10));
  EXPECT_EQ(keep.Answers(), 2) << keep.reply;
  EXPECT_EQ(keep.reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << keep.reply;
  EXPECT_NE(keep.reply.find("\r\n\r\npongHTTP/1.1 200 OK\r\n"), std::string::npos) << keep.reply;
}

TEST(ServerLimitsTest, HeadExpectContinueAndPipelining) {
  Serving s(PingServer());
  ASSERT_EQ(s.error, "");
  auto head = s.Client().Head("/check/ping");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Length"), "4");
  EXPECT_EQ(s.Client().Get("/nowhere")->status, 404);
  // A declared body past the 1 MiB limit is refused before it is sent.
  EXPECT_EQ(testing::GetStatus(s.base.Port(), "/check/ping", std::chrono::seconds(10),
                               "Content-Length: 2097152\r\n"),
            413);
  auto posted = s.Client().Post("/check/ping", std::string(1 << 20, 'x'), "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "pong");
}

TEST(ServerBaseTest, AccessLogLine) {
  Request req;
  req.method = "GET";
  req.path = "/check/ping";
  req.remote_addr = "127.0.0.1";
  Response res;
  res.status = 404;
  const std::regex want(
      R"re(\[HX-T\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 404 \| 127\.0\.0\.1 \| GET "/check/ping"
)re");
  EXPECT_TRUE(std::regex_match(AccessLogLine("HX-T", req, res), want))
      << AccessLogLine("HX-T", req, res);
  // What the request sent cannot end the line or write another: control bytes are escaped.
  const char forged[] = "/a\r\n[HX-T] 2026/12/17 - 22:35:00 | 200 | 10.0.0.1 | GET \"/x\"\0\x1b[2J";
  req.path = std::string(forged, sizeof forged - 1);
  const std::string line = AccessLogLine("HX-T", req, res);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  const std::string tail =
      " | 127.0.0.1 | GET \"/a\\r\\n[HX-T] 2026/12/17 - 22:35:00 | 200 | 10.0.0.1 | GET "
      "\\\"/x\\\"\\x00\\x1b[2J\"\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

}  // namespace
}  // namespace hx::http
