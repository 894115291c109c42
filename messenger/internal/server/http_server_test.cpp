#include "messenger/internal/server/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <latch>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messenger/internal/storage/fake_storage.h"
#include "pkg/errors/testing.h"
#include "pkg/http/server/testing/hostile_checks.h"

namespace hx::messenger::server {
namespace {

using storage::testing::FakeStorage;
using storage::testing::MapTokens;

const std::string kToken(64, 't');

class HttpApiTest : public ::testing::Test {
 protected:
  void Start(int64_t threshold = 0) {
    config_.server.http.addr = "127.0.0.1:0";
    config_.server.http.threshold = threshold;
    if (config_.server.http.auth.token.empty()) config_.server.http.auth.token = kToken;
    auto api = HttpApi::Start(config_, storage_, tokens_, [](std::function<void()> job) {
      job();
      return hx::Status{};
    });
    ASSERT_TRUE(api.has_value()) << api.error().message();
    ASSERT_NE(*api, nullptr);
    api_ = std::move(*api);
    serving_ = std::thread([this] { (void)api_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", api_->Port());
    auth_ = {{"Authorization", "Bearer " + kToken}};
  }
  void TearDown() override {
    if (api_) api_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  httplib::Result Post(const std::string& body, const std::string& type = "application/json") {
    return client_->Post("/api/v1/event", auth_, body, type.c_str());
  }

  config::Config config_;
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<MapTokens> tokens_ = std::make_shared<MapTokens>();
  std::unique_ptr<HttpApi> api_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers auth_;
};

TEST_F(HttpApiTest, PostedEventIsStoredAndItsStatusReadable) {
  Start();
  auto res = Post(R"({"network_id":"5f1d7a2b9c3e4d5f6a7b8c9d","items":[{"action":1,"item_id":"a"}]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(res->body, m, std::regex(R"re(\{"token":"([0-9a-f-]{36})"\})re")))
      << res->body;
  EXPECT_EQ(storage_->stored, 1);
  auto status = client_->Get(("/api/v1/event/token/" + m[1].str()).c_str(), auth_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, "{\"status\":\"completed\"}\n");
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");

  storage_->fail_stores = true;
  res = Post(R"({"network_id":"unknown"})");
  ASSERT_TRUE(res && std::regex_match(res->body, m, std::regex(R"re(\{"token":"(.+)"\})re")));
  status = client_->Get(("/api/v1/event/token/" + m[1].str()).c_str(), auth_);
  EXPECT_EQ(status->body, "{\"status\":\"failed\"}\n");

  auto unknown = client_->Get("/api/v1/event/token/nope", auth_);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, "Bad Request");
}

// A token path that is no request token of ours is refused before the status store is asked.
TEST_F(HttpApiTest, TokenPathsThatAreNoUuidAnswerBadRequestWithoutAStoreRead) {
  Start();
  const std::string kUuid = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string kPaths[] = {
      "x%0D%0Aset%20k%200%20600%202%0D%0Aok",
      "x%0D%0Adelete%20k",
      "x%0D%0Aflush_all",
      "some-key",
      kUuid.substr(1),
      kUuid + "0",
      "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5g",
      "0f8e2c1a3-b4d-4e5f-8a9b-0c1d2e3f4a5b",
      "0f8e2c1a-3b4d-4e5f-8a9b%0D%0A0c1d2e3f4a",
  };
  for (const auto& path : kPaths) {
    auto res = client_->Get(("/api/v1/event/token/" + path).c_str(), auth_);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(res->body, "Bad Request") << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
  }
  EXPECT_EQ(tokens_->gets, 0);
  auto unknown = client_->Get(("/api/v1/event/token/" + kUuid).c_str(), auth_);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(tokens_->gets, 1);
}

TEST_F(HttpApiTest, RefusedPosts) {
  Start();
  const struct {
    std::string body, type;
    int status;
    std::string answer;
  } kCases[] = {
      {R"({"network_id":"n"})", "application/json; charset=utf-8", 415, "Unsupported Media Type"},
      {"", "application/json", 400, "Bad Request"},
      {"{}", "application/json", 400, "Bad Request"},  // no network id: nothing could be stored
      {R"({"network_id":7})", "application/json", 400, "Bad Request"},
  };
  for (const auto& c : kCases) {
    auto res = Post(c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
  }
  storage_->writer_healthy = false;
  EXPECT_EQ(Post(R"({"network_id":"n"})")->body, "service is not healthy");
  EXPECT_EQ(storage_->stored, 0);
}

TEST_F(HttpApiTest, AuthenticationAnswers) {
  Start();
  const struct {
    std::string header;
    int status;
    std::string body;
  } kCases[] = {
      {"bearer " + kToken, 200, "[]\n"},
      {"BEARER " + kToken, 200, "[]\n"},
      {"Basic " + kToken, 400, "Bad Request\n"},
      {"Bearer ", 400, "Bad Request\n"},
      {"Bearer " + kToken.substr(1), 401, "Unauthorized\n"},
  };
  for (const auto& c : kCases) {
    auto res = client_->Get("/api/v1/networks", {{"Authorization", c.header}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.header;
    EXPECT_EQ(res->body, c.body) << c.header;
    if (c.status != 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(HttpApiTest, RoutingAnswers) {
  Start();
  {
    std::lock_guard lock(storage_->mu);
    storage_->networks = {{"5f1d7a2b9c3e4d5f6a7b8c9d", "default", "\\\\srv\\share", 3}};
  }
  auto list = client_->Get("/api/v1/networks", auth_);
  EXPECT_EQ(list->body,
            "[{\"network_id\":\"5f1d7a2b9c3e4d5f6a7b8c9d\",\"tenant\":\"default\","
            "\"path\":\"\\\\\\\\srv\\\\share\",\"sync_ts\":3}]\n");
  auto wrong = client_->Get("/api/v1/event", auth_);
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->get_header_value("Allow"), "POST");
  EXPECT_EQ(client_->Get("/event", auth_)->status, 404);
  auto bare = client_->Get("/api/v1", auth_);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/api/v1/");
  storage_->reader_healthy = false;
  EXPECT_EQ(client_->Get("/api/v1/networks", auth_)->status, 500);
}

TEST_F(HttpApiTest, AllowListRefusesWithForbidden) {
  config_.server.http.auth.ip_allowlist = std::map<std::string, bool>{{"127.0.0.1", false}};
  Start();
  auto res = client_->Get("/api/v1/networks", auth_);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "Forbidden\n");
}

TEST_F(HttpApiTest, RateLimitAppliesBeforeAuthentication) {
  Start(1);  // room for two requests at once, then one a second
  // Ten requests at once, each on a connection of its own: however slowly a busy machine serves
  // them, all ten could pass only if they were spread over eight seconds.
  constexpr int kRequests = 10;
  struct Answer {
    bool answered = false;
    int status = 0;
    std::string body, retry_after, limit;
  };
  std::vector<Answer> answers(kRequests);
  {
    std::latch go(kRequests);
    std::vector<std::jthread> senders;
    for (int i = 0; i < kRequests; ++i) {
      senders.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", api_->Port());
        client.set_read_timeout(std::chrono::seconds(30));
        go.arrive_and_wait();
        auto res = client.Get("/api/v1/networks");  // no credentials at all
        if (res)
          answers[i] = {true, res->status, res->body, res->get_header_value("Retry-After"),
                        res->get_header_value("X-RateLimit-Limit")};
      });
    }
  }
  int limited = 0;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.answered);
    if (a.status == 429) {
      ++limited;
      EXPECT_EQ(a.body, "Too Many Requests\n");
      EXPECT_EQ(a.retry_after, "1");
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.limit, "1");
    }
  }
  EXPECT_GE(limited, 1);
}

TEST_F(HttpApiTest, NoLimitSendsNoRateLimitHeaders) {
  Start(0);
  for (int i = 0; i < 50; ++i) {
    auto res = client_->Get("/api/v1/networks");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    for (const auto& [name, value] : res->headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_FALSE(lower.starts_with("x-ratelimit") || lower == "retry-after") << name << ": " << value;
    }
  }
}

// The event API's bounds hold before authentication, and behind it: the chunked event past
// 32 MiB is refused with 413 as its bytes pass the limit.
TEST_F(HttpApiTest, HostileClientsAreBoundedInMemoryAndTime) {
  Start();
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  for (const std::string& headers : {std::string(), auth}) {
    hx::http::testing::ExpectHoldsUpAgainstHostileClients({.port = api_->Port(),
                                                           .get_path = "/api/v1/networks",
                                                           .post_path = "/api/v1/event",
                                                           .headers = headers,
                                                           .pid = 0,
                                                           .refused_status =
                                                               headers.empty() ? 400 : 0});
  }
  const auto chunked = hx::http::testing::FloodRequest(
      api_->Port(), hx::http::testing::Flood::kChunkedBody, std::uint64_t{1} << 30,
      hx::http::testing::kHostileMemoryBound, "/api/v1/event", 0, auth);
  EXPECT_EQ(chunked.reply.substr(0, 13), "HTTP/1.1 413 ") << chunked.reply.substr(0, 100);
  EXPECT_GE(chunked.sent, kMaxBodyBytes);
  EXPECT_EQ(storage_->stored, 0);
  EXPECT_EQ(Post(R"({"network_id":"n1"})")->status, 200);  // and the API goes on
}

TEST(TokenBucketTest, BurstOfTwiceTheRateThenTheRate) {
  auto t0 = TokenBucket::Clock::now();
  TokenBucket bucket(10, t0);
  int taken = 0;
  while (bucket.Take(t0)) ++taken;
  EXPECT_EQ(taken, 20);
  EXPECT_FALSE(bucket.Take(t0 + std::chrono::milliseconds(50)));
  EXPECT_TRUE(bucket.Take(t0 + std::chrono::milliseconds(150)));
  TokenBucket unlimited(0, t0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.Take(t0));
}

TEST(HttpApiStartTest, OffWithoutAddressOrWithThePlaceholderToken) {
  config::Config c;
  auto off = HttpApi::Start(c, nullptr, nullptr, nullptr);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, nullptr);
  c.server.http.addr = "127.0.0.1:0";
  c.server.http.auth.token = "sample";
  off = HttpApi::Start(c, nullptr, nullptr, nullptr);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, nullptr);
  c.server.http.auth.token = kToken;
  EXPECT_THAT(HttpApi::Start(c, nullptr, nullptr, nullptr),
              hx::testing::ErrorText("no memcache servers provided"));
}

}  // namespace
}  // namespace hx::messenger::server
