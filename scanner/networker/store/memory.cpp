#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "scanner/networker/store/key_value_db.h"

namespace hx::scanner::store {
namespace {

// A concurrent map: keys spread over shards, each with its own lock (held for a lookup only).
class Memory final : public KeyValueDb {
 public:
  hx::Status Close(const hx::Context&) override {
    closed_.store(true);
    return {};
  }

  hx::Result<std::string> Get(const hx::Context&, const ItemKey& key) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    Shard& s = shard(key);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.data.find(key);
    if (it == s.data.end()) return hx::Fail(kNotFound, "");
    return it->second;
  }

  hx::Status Set(const hx::Context&, const ItemKey& key, std::string_view value) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    Shard& s = shard(key);
    std::lock_guard<std::mutex> lock(s.mu);
    s.data.insert_or_assign(key, std::string(value));
    return {};
  }

  hx::Status Unset(const hx::Context&, const ItemKey& key) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    Shard& s = shard(key);
    std::lock_guard<std::mutex> lock(s.mu);
    s.data.erase(key);
    return {};
  }

 private:
  static constexpr std::size_t kShards = 256;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::string> data;
  };
  static std::unexpected<hx::Error> Closed() {
    return hx::Fail(hx::kClosed, "memory store closed");
  }
  Shard& shard(const ItemKey& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<KeyValueDb> NewMemory() { return std::make_unique<Memory>(); }

}  // namespace hx::scanner::store
