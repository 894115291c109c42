// messenger/internal/server/http_server.h: the HTTP event API under /api/v1.
//
// Pipeline, outermost first: rate limit, prefix routing, authentication, route table, handler.
// Routes: POST /api/v1/event, GET /api/v1/networks, GET /api/v1/event/token/{token}.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "messenger/internal/server/submit.h"
#include "messenger/internal/storage/storage.h"
#include "messenger/internal/storage/token_storage.h"
#include "messenger/pkg/config/config.h"
#include "pkg/http/server/server.h"

namespace hx::messenger::server {

// One process-wide token bucket: `rate` tokens a second, room for twice as many, full at start.
// A rate of 0 means no limit. Thread-safe.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TokenBucket(int64_t rate, Clock::time_point now = Clock::now());
  // Takes one token if there is one.
  bool Take(Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  double rate_;
  double capacity_;
  double tokens_;            // guarded by mu_
  Clock::time_point last_;  // guarded by mu_
};

// Request bodies larger than this are refused (413) as soon as that is known: at once for a
// declared length, when the limit is passed for a chunked one.
inline constexpr size_t kMaxBodyBytes = 32 << 20;
// The bodies of all requests in flight together; a request that would pass it is answered 503
// with Retry-After at once.
inline constexpr size_t kBodyBudget = 256 << 20;

class HttpApi {
 public:
  // Nullptr with no error when the API is off (no address, or the placeholder token "sample").
  // Errors: the token store cannot be made, the certificate files cannot be loaded, or the
  // address cannot be bound.
  static hx::Result<std::unique_ptr<HttpApi>> Start(const config::Config& config,
                                                    std::shared_ptr<storage::StorageManager> sm,
                                                    std::shared_ptr<storage::TokenStorage> tokens,
                                                    Submit submit);
  ~HttpApi();
  int Port() const { return port_; }
  // Serves until Stop(); returns the error that ended serving.
  hx::Status Serve();
  void Stop();

 private:
  HttpApi() = default;
  void Routes();
  void RateLimitHeaders(hx::http::Response& res) const;

  config::Config config_;
  std::shared_ptr<storage::StorageManager> sm_;
  std::shared_ptr<storage::TokenStorage> tokens_;
  Submit submit_;
  std::unique_ptr<TokenBucket> bucket_;
  std::unique_ptr<hx::http::Server> server_;
  int port_ = 0;
};

}  // namespace hx::messenger::server
