// messenger/internal/storage/token_storage.h: the status of each event posted over HTTP, kept
// in memcached under the request token for two hours after its last change.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "messenger/pkg/config/config.h"
#include "pkg/errors/error.h"

struct memcached_st;

namespace hx::messenger::storage {

class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  // The status text; on any failure (a missing key included) "invalid" and the error.
  virtual std::pair<std::string, hx::Status> Get(const std::string& token) = 0;
  virtual hx::Status Set(const std::string& token, const std::string& status) = 0;
};

// At most `max_parallel_op` operations run at once; further ones wait for a slot. Connections
// are cloned from one configured client and up to `max_idle_conns` are kept for reuse.
// Thread-safe.
class MemcacheTokenStorage final : public TokenStorage {
 public:
  ~MemcacheTokenStorage() override;
  std::pair<std::string, hx::Status> Get(const std::string& token) override;
  hx::Status Set(const std::string& token, const std::string& status) override;

 private:
  friend hx::Result<std::unique_ptr<MemcacheTokenStorage>> NewMemcacheTokenStorage(
      const config::Config& config);
  memcached_st* Acquire();
  void Release(memcached_st* conn);

  memcached_st* master_ = nullptr;
  std::mutex mu_;
  std::condition_variable slot_free_;
  int64_t slots_ = 0;                 // guarded by mu_
  size_t max_idle_ = 0;
  std::vector<memcached_st*> idle_;  // guarded by mu_
};

inline constexpr int kTokenExpirySeconds = 7200;

// Fails with "no memcache servers provided" for an empty list, or with the first server that does
// not answer a ping.
hx::Result<std::unique_ptr<MemcacheTokenStorage>> NewMemcacheTokenStorage(
    const config::Config& config);

// A random version 4 UUID in its 36-character text form.
std::string NewRequestToken();

// True for text of the form NewRequestToken makes: 36 characters, hex digits (either case) in
// groups of 8, 4, 4, 4 and 12 with a dash between groups. Anything else is never a key of ours
// and never goes to memcached.
bool IsRequestToken(std::string_view text);

}  // namespace hx::messenger::storage
