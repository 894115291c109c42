// system/sync_proxy_service.h: turns a posted request into a synchronous exchange.
//
// SyncProxyMessage stamps the request with a fresh random token (section "SyncProxyService",
// field "Token"), remembers a SyncProxyToken for it and posts it; answers posted to
// "SyncProxyService" with that token land in the token's queue, in pieces ("PieceNum" -1 or
// absent marks the last). A request sent to another peer (SyncNetProxyMessage) only accepts answers
// from that peer. Tokens that stay unanswered longer than the time-to-live are cancelled and
// dropped. One lock serialises every operation, so an answer never overtakes its registration.
#pragma once

#include <Poco/NotificationQueue.h>
#include <Poco/UUID.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/data/peer_id.h"
#include "platform/system/service.h"

namespace Nelvor::System {

class SyncProxyToken {
 public:
  SyncProxyToken() = default;
  explicit SyncProxyToken(const Poco::UUID& id) : id(id) {}
  bool operator<(const SyncProxyToken& other) const { return id < other.id; }

  Poco::UUID id;
  // One MessageWorkNotification per answer piece, in arrival order.
  Poco::NotificationQueue answers;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> complete{false};
  Data::VariantRow row;
};

class SyncProxyService : public Service {
 public:
  static constexpr std::chrono::minutes kDefaultTokenTTL{10};

  SyncProxyService();
  ~SyncProxyService() override;

  std::shared_ptr<SyncProxyToken> SyncProxyMessage(std::shared_ptr<Data::Message>& request);
  // Sends the stamped request flattened as the payload of `carrier` (to another peer); answers
  // count only when they come from the carrier's destination peer.
  std::shared_ptr<SyncProxyToken> SyncNetProxyMessage(std::shared_ptr<Data::Message>& request,
                                                      std::shared_ptr<Data::Message>& carrier);
  void cancelSync(const Poco::UUID& id);

  bool init(const std::string& text) override;
  const std::string& name() const override { return name_; }
  bool startup(MessageDispatcher* dispatcher) override;
  bool shutdown() override;
  void onMessage(const void* sender, std::shared_ptr<Data::Message>& message) override;

  void setTokenTTL(std::chrono::milliseconds ttl);
  std::size_t pendingCount();

 private:
  struct Pending {
    std::shared_ptr<SyncProxyToken> token;
    std::chrono::steady_clock::time_point created;
    bool fromNetwork = false;
    Data::PeerID peer;
  };
  // Cancels and drops the tokens older than the time-to-live; called with the lock held.
  void sweep();
  static void cancel(SyncProxyToken& token);

  MessageDispatcher* dispatcher_ = nullptr;
  std::mutex mutex_;
  std::string name_ = "SyncProxyService";
  std::map<Poco::UUID, Pending> pending_;
  std::chrono::milliseconds ttl_ = kDefaultTokenTTL;
};

}  // namespace Nelvor::System
