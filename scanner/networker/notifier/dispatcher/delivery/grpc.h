// scanner/networker/notifier/dispatcher/delivery/grpc.h: delivery of events to the event API
// instances over gRPC (NetworkService.NewEvent).
//
// Grpc is one NetworkService client: each delivery sends the event with the metadata pair
// "authorization" = the token, exactly as given (no scheme word), and succeeds when the reply's
// `ack` is true ("grpc server returned status error" otherwise). The call ends with the caller's
// context: cancelling it cancels the call, and its deadline is the call's deadline.
//
// BalancedGrpc is the networker's subscriber: for every attempt it asks the event API side for
// the next instance (round robin; the wait ends with the context), and delivers with that
// instance's token over the one client it keeps per instance address. Each call has a deadline
// of its own (`attemptTimeout` after it starts), so that an instance that takes the call and
// never answers (stopped, stalled, or a port now held by a program that stays silent) costs one
// failed attempt with a kTimeout error, and the next attempt goes to the next instance. The wait
// for an instance is not part of the call and has no such deadline. When a client for a new
// address is made, the clients of addresses the event API side no longer lists are closed.
//
//   auto balanced = NewBalancedGrpc(eventApi, {.attemptTimeout = 10s});
//   dispatcher->AddSubscriber(balanced);
//   ...
//   balanced->Close();                           // closes every client; a later delivery
//                                                // makes a new one
//
// Thread-safety: every operation may be called from any thread; the deliveries share clients.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/log/log.h"
#include "proto/pb/service.grpc.pb.h"
#include "scanner/bridge/bridge.h"
#include "scanner/networker/components.h"

namespace grpc {
class Channel;
}

namespace hx::scanner::networker::notifier {

// The reply's `ack` was false or missing.
inline const std::error_code kNotAcknowledged = hx::Sentinel("grpc server returned status error");

class Grpc final : public Delivery {
 public:
  // `conn` is the connection under `client`; it may be absent.
  explicit Grpc(std::shared_ptr<service::NetworkService::StubInterface> client,
                std::shared_ptr<grpc::Channel> conn = nullptr);

  // Sets the token sent by Deliver and returns this client.
  Grpc& WithToken(std::string token);
  // Delivers with the token of WithToken.
  hx::Status Deliver(const hx::Context& ctx, const event::Event& ev) override;
  // Delivers with `token`.
  hx::Status DeliverWithToken(const hx::Context& ctx, const event::Event& ev,
                              const std::string& token);
  // Lets the connection go (it closes once no call uses it). Later deliveries fail.
  hx::Status Close();

 private:
  std::mutex mu_;
  std::shared_ptr<service::NetworkService::StubInterface> client_;  // guarded by mu_
  std::shared_ptr<grpc::Channel> conn_;                             // guarded by mu_
  std::string token_;                                               // guarded by mu_
};

// Makes the client for an instance address.
using ClientProvider = std::function<hx::Result<std::shared_ptr<Grpc>>(const std::string& addr)>;

// A client over a plaintext connection to `addr`, without keep-alive or time-out settings. The
// connection is made by the first call.
hx::Result<std::shared_ptr<Grpc>> NewPlaintextClient(const std::string& addr);

inline constexpr std::chrono::nanoseconds kDefaultAttemptTimeout = std::chrono::seconds(10);

struct BalancedGrpcOptions {
  ClientProvider provider{};                 // NewPlaintextClient when empty
  std::optional<hx::log::Logger> logger{};   // the default logger when absent
  std::chrono::nanoseconds attemptTimeout{};  // deadline of one call; not above 0: the default
};

class BalancedGrpc final : public Subscriber {
 public:
  // `eventApi` must outlive this subscriber.
  explicit BalancedGrpc(bridge::EventApi& eventApi, BalancedGrpcOptions options = {});

  hx::Status Deliver(const hx::Context& ctx, const event::Event& ev) override;
  hx::Status Close() override;

  // Addresses with a client now (for tests and diagnostics).
  std::vector<std::string> ClientAddrs() const;

 private:
  hx::Result<std::shared_ptr<Grpc>> Client(const std::string& addr);
  void PruneStaleConnectionsLocked();  // REQUIRES: clientsMu_ held for writing

  bridge::EventApi& eventApiBridge_;
  bridge::ActiveAddrLister* activeAddrLister_;  // the same object, when it lists addresses
  const ClientProvider clientProvider_;
  const hx::log::Logger logger_;
  const std::chrono::nanoseconds attemptTimeout_;
  mutable std::shared_mutex clientsMu_;
  std::map<std::string, std::shared_ptr<Grpc>> clients_;  // guarded by clientsMu_
};

std::shared_ptr<BalancedGrpc> NewBalancedGrpc(bridge::EventApi& eventApi,
                                              BalancedGrpcOptions options = {});

}  // namespace hx::scanner::networker::notifier
