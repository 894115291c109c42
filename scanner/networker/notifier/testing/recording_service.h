// scanner/networker/notifier/testing/recording_service.h: an in-process NetworkService for tests
// and benchmarks. It records every event it receives with the "authorization" value it came with
// and answers with `ack` (true unless set otherwise).
//
//   RecordingService service;
//   auto server = service.Start();       // listens on 127.0.0.1, any free port
//   ... deliver to service.Addr() ...
//   ASSERT_TRUE(service.WaitForItems(n)) << service.Summary();   // bounded wait
//
// Thread-safety: the server calls NewEvent from its own threads; the accessors lock.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/pb/service.grpc.pb.h"

namespace hx::scanner::networker::notifier::testing {

class RecordingService final : public service::NetworkService::Service {
 public:
  struct Received {
    std::string authorization;
    event::Event event;
  };

  // When false, only the counts are kept (benchmarks).
  explicit RecordingService(bool keep = true) : keep_(keep) {}
  ~RecordingService() override { Stop(); }

  // Starts the server on 127.0.0.1 with a free port; with `max_connection_idle`, it closes a
  // connection that has carried no call for that long, as the event API does.
  void Start(std::chrono::milliseconds max_connection_idle = {}) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    if (max_connection_idle.count() > 0) {
      builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                                 static_cast<int>(max_connection_idle.count()));
    }
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  void Stop() {
    Release();  // the server's shutdown waits for the calls in hand
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
      server_.reset();
    }
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetAck(bool ack) { ack_ = ack; }
  // From Stall() to Release() (or Stop()) every call is taken and counted, and then waits without
  // an answer: a service whose handlers are stuck (its workers stalled).
  void Stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
    }
    changed_.notify_all();
  }
  // A token the service requires; a call with another "authorization" value is refused with
  // UNAUTHENTICATED (empty: any value is taken).
  void RequireToken(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

  grpc::Status NewEvent(grpc::ServerContext* context, const event::Event* request,
                        network::Acknowledge* reply) override {
    std::string auth;
    auto found = context->client_metadata().find("authorization");
    if (found != context->client_metadata().end()) {
      auth.assign(found->second.data(), found->second.size());
    }
    {
      std::unique_lock lock(mu_);
      ++calls_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !stalled_; });
      if (!token_.empty() && auth != token_) {
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token");
      }
      if (keep_) received_.push_back({auth, *request});
      items_ += static_cast<std::size_t>(request->items_size());
      byNetwork_[request->network_id()] += static_cast<std::size_t>(request->items_size());
    }
    changed_.notify_all();
    reply->set_ack(ack_.load());
    return grpc::Status::OK;
  }

  // Each wait blocks until at least `n` items (of the network `networkId`) or calls have been
  // received, or `limit` has passed; true when they were. Summary() tells what did arrive.
  bool WaitForItems(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) {
    return WaitUntil(limit, [&] { return items_ >= n; });
  }
  bool WaitForNetworkItems(const std::string& networkId, std::size_t n,
                           std::chrono::milliseconds limit = kWaitLimit) {
    return WaitUntil(limit, [&] { return byNetwork_[networkId] >= n; });
  }
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) {
    return WaitUntil(limit, [&] { return calls_ >= n; });
  }
  // What has arrived: the calls, the items per network, and the first events' paths.
  std::string Summary() const {
    std::lock_guard lock(mu_);
    std::string out = std::to_string(calls_) + " calls, " + std::to_string(items_) + " items";
    for (const auto& [network, n] : byNetwork_) {
      out += "; network \"" + network + "\": " + std::to_string(n) + " items";
    }
    std::size_t shown = 0;
    for (const auto& r : received_) {
      if (++shown > 100) {
        out += "\n  ...";
        break;
      }
      out += "\n  " + r.event.network_id() + ":";
      for (const auto& item : r.event.items()) out += " " + item.fullpath();
    }
    return out;
  }
  std::vector<Received> ReceivedEvents() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::size_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Long enough for any delivery on a loaded machine; a wait that reaches it has failed.
  static constexpr std::chrono::milliseconds kWaitLimit{120'000};

  template <class Pred>
  bool WaitUntil(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, pred);
  }

  const bool keep_;
  std::atomic<bool> ack_{true};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string token_;                // guarded by mu_
  bool stalled_ = false;             // guarded by mu_
  std::vector<Received> received_;   // guarded by mu_
  std::size_t items_ = 0;            // guarded by mu_
  std::map<std::string, std::size_t> byNetwork_;  // guarded by mu_
  std::size_t calls_ = 0;            // guarded by mu_
};

}  // namespace hx::scanner::networker::notifier::testing
