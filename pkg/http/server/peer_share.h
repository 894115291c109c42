// pkg/http/server/peer_share.h: the share of a server's workers that handlers waiting on one
// peer (a broker's API, another server) may take at once, so that a slow peer stalls only
// them: past the share a request is answered at once (503) instead of taking another worker.
//
//   PeerShare broker(WorkerCount(limits) / 2);
//   auto pass = broker.TryEnter();
//   if (!pass) return res.status = 503, res.set_header("Retry-After", "1");
//   ... call the peer ...                       // the place is given back with `pass`
//
// Thread-safety: any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace hx::http {

class PeerShare {
 public:
  // At least one at a time.
  explicit PeerShare(std::size_t at_once) : at_once_(at_once > 0 ? at_once : 1) {}
  PeerShare(const PeerShare&) = delete;
  PeerShare& operator=(const PeerShare&) = delete;

  // One place while it is held.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : share_(other.share_) { other.share_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (share_ != nullptr) share_->in_use_.fetch_sub(1, std::memory_order_release);
    }

   private:
    friend class PeerShare;
    explicit Pass(PeerShare* share) : share_(share) {}
    PeerShare* share_;
  };

  // A place, or nothing while all are taken.
  std::optional<Pass> TryEnter() {
    std::size_t used = in_use_.load(std::memory_order_relaxed);
    do {
      if (used >= at_once_) return std::nullopt;
    } while (!in_use_.compare_exchange_weak(used, used + 1, std::memory_order_acquire));
    return Pass(this);
  }
  std::size_t AtOnce() const { return at_once_; }

 private:
  const std::size_t at_once_;
  std::atomic<std::size_t> in_use_{0};
};

}  // namespace hx::http
