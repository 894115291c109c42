/*
 * Sends events to event API instances over gRPC and turns every outcome into an hx status. Grpc
 * wraps one stub and makes single calls. BalancedGrpc asks the bridge for the next instance on
 * each delivery, looks up or creates the client cached for its address, and makes one attempt with
 * that instance's token. It doesn't retry by itself: a failed attempt is returned to the caller,
 * and a later Deliver asks for an instance again.
 */
#include "scanner/networker/notifier/dispatcher/delivery/grpc.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <stop_token>

namespace hx::scanner::networker::notifier {
namespace {

// Codes without a case of their own become kUnknown, but the number stays in the text:
// UNAVAILABLE, for example, reads "rpc error: code = 14 desc = ...".
hx::Error FromStatus(const grpc::Status& s) {
  std::string text = "rpc error: code = " + std::to_string(static_cast<int>(s.error_code())) +
                     " desc = " + s.error_message();
  switch (s.error_code()) {
    case grpc::StatusCode::CANCELLED: return hx::Error(hx::kCanceled, text);
    case grpc::StatusCode::DEADLINE_EXCEEDED: return hx::Error(hx::kTimeout, text);
    case grpc::StatusCode::UNAVAILABLE: return hx::Error(hx::kUnavailable, text);
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::PERMISSION_DENIED: return hx::Error(hx::kPermissionDenied, text);
    case grpc::StatusCode::INVALID_ARGUMENT: return hx::Error(hx::kInvalidArgument, text);
    default: return hx::Error(hx::kUnknown, text);
  }
}

}  // namespace

Grpc::Grpc(std::shared_ptr<service::NetworkService::StubInterface> client,
           std::shared_ptr<grpc::Channel> conn)
    : client_(std::move(client)), conn_(std::move(conn)) {}

Grpc& Grpc::WithToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  return *this;
}

// The token is copied and the lock released first, because DeliverWithToken takes mu_ itself.
hx::Status Grpc::Deliver(const hx::Context& ctx, const event::Event& ev) {
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = token_;
  }
  return DeliverWithToken(ctx, ev, token);
}

// The token applies to this call only and leaves token_ untouched, so a client cached by address
// can follow a token that changes in the instance record.
hx::Status Grpc::DeliverWithToken(const hx::Context& ctx, const event::Event& ev,
                                  const std::string& token) {
  std::shared_ptr<service::NetworkService::StubInterface> client;
  {
    std::lock_guard lock(mu_);
    // With its own reference to the stub, the RPC runs without mu_, and a concurrent Close can't
    // destroy the stub under it.
    client = client_;
  }
  if (!client) return hx::Fail(hx::kClosed, "grpc client is closed");
  if (ctx.Done()) return ctx.Err();

  grpc::ClientContext call;
  call.AddMetadata("authorization", token);
  // The context counts on the steady clock while gRPC is given system time here, so the remaining
  // time is carried over: a deadline 1s ahead becomes system now + 1s.
  if (auto deadline = ctx.Deadline()) {
    call.set_deadline(std::chrono::system_clock::now() +
                      (*deadline - std::chrono::steady_clock::now()));
  }
  network::Acknowledge reply;
  grpc::Status status;
  {
    // Cancelling the context aborts the blocking call. The scope ends the callback before status
    // is examined, and its destructor waits for a running callback, so `call` is never used after
    // its lifetime.
    std::stop_callback cancel(ctx.Token(), [&call] { call.TryCancel(); });
    status = client->NewEvent(&call, ev, &reply);
  }
  if (!status.ok()) {
    // A CANCELLED caused by our own context reports the context's error; one sent by the server
    // while the context is live goes through FromStatus.
    if (ctx.Done() && status.error_code() == grpc::StatusCode::CANCELLED) return ctx.Err();
    return hx::Fail(FromStatus(status));
  }
  // An OK status isn't enough: the delivery counts only if the server also set ack.
  if (!reply.ack()) return hx::Fail(kNotAcknowledged, "grpc server returned status error");
  return {};
}

hx::Status Grpc::Close() {
  std::lock_guard lock(mu_);
  client_.reset();
  conn_.reset();
  return {};
}

hx::Result<std::shared_ptr<Grpc>> NewPlaintextClient(const std::string& addr) {
  if (addr.empty()) return hx::Fail(hx::kInvalidArgument, "grpc client: empty target address");
  grpc::ChannelArguments args;
  // One connection of its own per address, not shared with other channels of the process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Creating the channel doesn't connect yet, so an unreachable address shows up in the first
  // call, not here.
  auto channel = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  if (!channel) return hx::Fail(hx::kInvalidArgument, "grpc client for " + addr);
  std::shared_ptr<service::NetworkService::StubInterface> stub =
      service::NetworkService::NewStub(channel);
  return std::make_shared<Grpc>(std::move(stub), std::move(channel));
}

// Without an ActiveAddrLister behind eventApi the cast gives null and stale clients are not
// pruned. The lister isn't owned, so eventApi must outlive this object. A zero or negative
// attemptTimeout selects the default.
BalancedGrpc::BalancedGrpc(bridge::EventApi& eventApi, BalancedGrpcOptions o)
    : eventApiBridge_(eventApi),
      activeAddrLister_(dynamic_cast<bridge::ActiveAddrLister*>(&eventApi)),
      clientProvider_(o.provider ? std::move(o.provider) : ClientProvider(NewPlaintextClient)),
      logger_(o.logger ? *o.logger : hx::log::Default()),
      attemptTimeout_(o.attemptTimeout > std::chrono::nanoseconds::zero()
                          ? o.attemptTimeout
                          : kDefaultAttemptTimeout) {}

std::shared_ptr<BalancedGrpc> NewBalancedGrpc(bridge::EventApi& eventApi,
                                              BalancedGrpcOptions options) {
  return std::make_shared<BalancedGrpc>(eventApi, std::move(options));
}

hx::Status BalancedGrpc::Deliver(const hx::Context& ctx, const event::Event& ev) {
  auto instance = eventApiBridge_.NextInstance(ctx);
  if (!instance) return hx::Fail(instance.error());
  if (!*instance) {  // the wait for an instance ended with the context
    return ctx.Done() ? ctx.Err() : hx::Fail(hx::kCanceled, "no event API instance");
  }
  const bridge::EventApiConnInfo& node = **instance;
  logger_.Debug("[Balanced GRPC] detect node target for message delivery",
                {{"messenger-node", node.Addr}});
  auto client = Client(node.Addr);
  if (!client) return hx::Fail(client.error());
  // The attempt's own deadline; the caller's context still ends it earlier.
  const hx::Context call = hx::Context::WithTimeout(ctx, attemptTimeout_);
  auto st = (*client)->DeliverWithToken(call, ev, node.Token);
  // Only the attempt's own timeout gets the address added; once the caller's context is done, the
  // status passes through unchanged.
  if (!st && hx::is(st.error(), hx::kTimeout) && !ctx.Done()) {
    return hx::Fail(hx::wrap(st.error(), "deliver to " + node.Addr));
  }
  return st;
}

hx::Result<std::shared_ptr<Grpc>> BalancedGrpc::Client(const std::string& addr) {
  {
    std::shared_lock lock(clientsMu_);
    if (auto it = clients_.find(addr); it != clients_.end()) return it->second;
  }
  // Another thread may have added the client between the two locks, hence the second lookup. The
  // provider runs under the exclusive lock, so an address gets one client; a failure isn't cached
  // and the next delivery tries again.
  std::unique_lock lock(clientsMu_);
  if (auto it = clients_.find(addr); it != clients_.end()) return it->second;
  auto client = clientProvider_(addr);
  if (!client) return hx::Fail(client.error());
  clients_[addr] = *client;
  PruneStaleConnectionsLocked();
  return *client;
}

// The caller must hold clientsMu_ exclusively. It runs only when a client is added, so clients of
// vanished instances stay until then.
void BalancedGrpc::PruneStaleConnectionsLocked() {
  if (!activeAddrLister_) return;
  const std::vector<std::string> active = activeAddrLister_->ActiveAddrs();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (std::find(active.begin(), active.end(), it->first) != active.end()) {
      ++it;
      continue;
    }
    if (auto st = it->second->Close(); !st) {
      logger_.Warn("[BALANCED GRPC] failed to close stale client connection",
                   {{"addr", it->first}, {"error", st.error()}});
    }
    it = clients_.erase(it);
  }
}

// A failing client doesn't stop the others from being closed, and the map is emptied in either
// case.
hx::Status BalancedGrpc::Close() {
  std::unique_lock lock(clientsMu_);
  std::vector<hx::Error> errors;
  for (auto& [addr, client] : clients_) {
    if (auto st = client->Close(); !st) errors.push_back(st.error());
  }
  clients_.clear();
  if (errors.empty()) return {};
  hx::Error all = errors.front();
  for (std::size_t i = 1; i < errors.size(); ++i) all = hx::join(errors[i], all.message());
  return hx::Fail(all);
}

std::vector<std::string> BalancedGrpc::ClientAddrs() const {
  std::shared_lock lock(clientsMu_);
  std::vector<std::string> out;
  for (const auto& [addr, client] : clients_) out.push_back(addr);
  return out;
}

}  // namespace hx::scanner::networker::notifier
