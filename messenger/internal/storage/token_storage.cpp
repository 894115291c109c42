#include "messenger/internal/storage/token_storage.h"

#include <libmemcached/memcached.h>
#include <libmemcachedutil-1.0/util.h>

#include "messenger/internal/logging.h"
#include "pkg/uuid/uuid.h"

namespace hx::messenger::storage {
namespace {

hx::Error MemcachedError(memcached_st* conn, memcached_return_t rc) {
  std::error_code code = rc == MEMCACHED_NOTFOUND              ? hx::kNotFound
                         : rc == MEMCACHED_BAD_KEY_PROVIDED ? hx::kInvalidArgument
                                                            : hx::kUnavailable;
  return hx::Error(code, std::string("memcache: ") + memcached_strerror(conn, rc));
}

}  // namespace

std::string NewRequestToken() { return hx::NewUuid(); }

bool IsRequestToken(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash_place ? c != '-' : !hex) return false;
  }
  return true;
}

hx::Result<std::unique_ptr<MemcacheTokenStorage>> NewMemcacheTokenStorage(
    const config::Config& original) {
  config::Config cfg = original;
  config::ApplyMemcacheDefaults(cfg);
  const auto& mc = cfg.services.memcache;
  if (mc.servers.empty()) return hx::Fail(hx::kInvalidArgument, "no memcache servers provided");

  auto storage = std::unique_ptr<MemcacheTokenStorage>(new MemcacheTokenStorage());
  storage->master_ = memcached_create(nullptr);
  const uint64_t timeout_ms = static_cast<uint64_t>(mc.op_timeout) * 1000;
  memcached_behavior_set(storage->master_, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, timeout_ms);
  memcached_behavior_set(storage->master_, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, timeout_ms);
  memcached_behavior_set(storage->master_, MEMCACHED_BEHAVIOR_SND_TIMEOUT, timeout_ms * 1000);
  memcached_behavior_set(storage->master_, MEMCACHED_BEHAVIOR_RCV_TIMEOUT, timeout_ms * 1000);
  // A key with blanks or control characters would be written into the text protocol as
  // commands of its own: the library refuses it (MEMCACHED_BAD_KEY_PROVIDED) before sending.
  memcached_behavior_set(storage->master_, MEMCACHED_BEHAVIOR_VERIFY_KEY, 1);
  for (const auto& server : mc.servers) {
    std::string host = server;
    in_port_t port = 11211;
    if (auto colon = server.rfind(':'); colon != std::string::npos) {
      host = server.substr(0, colon);
      try {
        port = static_cast<in_port_t>(std::stoi(server.substr(colon + 1)));
      } catch (const std::exception&) {
        return hx::Fail(hx::kInvalidArgument, "memcache: bad server address " + server);
      }
    }
    memcached_return_t rc = MEMCACHED_SUCCESS;
    if (!libmemcached_util_ping(host.c_str(), port, &rc)) {
      return hx::Fail(hx::kUnavailable,
                      "memcache: server " + server + ": " + memcached_strerror(nullptr, rc));
    }
    rc = memcached_server_add(storage->master_, host.c_str(), port);
    if (rc != MEMCACHED_SUCCESS) return hx::Fail(MemcachedError(storage->master_, rc));
  }
  storage->slots_ = mc.max_parallel_op;
  storage->max_idle_ = static_cast<size_t>(mc.max_idle_conns);
  logging::Info("memcache successfully reached", {});
  return storage;
}

MemcacheTokenStorage::~MemcacheTokenStorage() {
  for (auto* c : idle_) memcached_free(c);
  if (master_ != nullptr) memcached_free(master_);
}

memcached_st* MemcacheTokenStorage::Acquire() {
  std::unique_lock lock(mu_);
  slot_free_.wait(lock, [this] { return slots_ > 0; });
  --slots_;
  if (!idle_.empty()) {
    auto* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  return memcached_clone(nullptr, master_);
}

void MemcacheTokenStorage::Release(memcached_st* conn) {
  {
    std::lock_guard lock(mu_);
    ++slots_;
    if (conn != nullptr && idle_.size() < max_idle_) {
      idle_.push_back(conn);
      conn = nullptr;
    }
  }
  slot_free_.notify_one();
  if (conn != nullptr) memcached_free(conn);
}

std::pair<std::string, hx::Status> MemcacheTokenStorage::Get(const std::string& token) {
  memcached_st* conn = Acquire();
  size_t len = 0;
  uint32_t flags = 0;
  memcached_return_t rc = MEMCACHED_FAILURE;
  char* value = conn ? memcached_get(conn, token.data(), token.size(), &len, &flags, &rc) : nullptr;
  std::pair<std::string, hx::Status> out{"invalid", {}};
  if (value == nullptr || rc != MEMCACHED_SUCCESS) {
    auto err = MemcachedError(conn, value == nullptr && rc == MEMCACHED_SUCCESS ? MEMCACHED_NOTFOUND : rc);
    logging::Debug("error on memcache db adapter while performing GET", {{"error", err.message()}});
    out.second = hx::Fail(err);
  } else {
    out.first.assign(value, len);
  }
  free(value);
  Release(conn);
  return out;
}

hx::Status MemcacheTokenStorage::Set(const std::string& token, const std::string& status) {
  logging::Debug("setting item into memcache db", {{"token", token}});
  memcached_st* conn = Acquire();
  memcached_return_t rc = conn ? memcached_set(conn, token.data(), token.size(), status.data(),
                                               status.size(), kTokenExpirySeconds, 0)
                               : MEMCACHED_FAILURE;
  hx::Status out;
  if (rc != MEMCACHED_SUCCESS) {
    auto err = MemcachedError(conn, rc);
    logging::Debug("error on memcache db adapter while performing SET", {{"error", err.message()}});
    out = hx::Fail(err);
  }
  Release(conn);
  return out;
}

}  // namespace hx::messenger::storage
