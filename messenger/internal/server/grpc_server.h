// messenger/internal/server/grpc_server.h: the gRPC door through which networkers hand their
// item events to the messenger (service.NetworkService/NewEvent).
//
// Every call passes the token check (metadata "authorization" holds the bare token) and, when an
// allow-list is configured, the address check, before the handler runs. The handler acknowledges
// at once and stores the event in the background on the worker pool.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "messenger/internal/server/submit.h"
#include "messenger/internal/storage/storage.h"
#include "messenger/pkg/config/config.h"
#include "pkg/errors/error.h"
#include "proto/pb/service.grpc.pb.h"

namespace hx::messenger::server {

// The token and address checks of every call; returns the status a refused call gets.
grpc::Status AuthInterceptor(const config::Config& config, const grpc::ServerContext& context);

// The token check alone, on a call's metadata as the transport hands it over.
grpc::Status CheckCallToken(const config::Config& config,
                            const std::multimap<grpc::string_ref, grpc::string_ref>& metadata);

// The token check as the transport runs it when a call starts, on its metadata and before its
// message is read: a refused call costs no more than its headers. It answers as the token step of
// AuthInterceptor does (which the handler runs again, with the address check).
class CallTokenCheck final : public grpc::AuthMetadataProcessor {
 public:
  explicit CallTokenCheck(const config::Config& config) : config_(config) {}
  bool IsBlocking() const override { return false; }
  grpc::Status Process(const InputMetadata& metadata, grpc::AuthContext* context,
                       OutputMetadata* consumed, OutputMetadata* response) override;

 private:
  const config::Config& config_;
};

// What one server lets its callers hold: streams per connection, how long a connection without
// calls stays open, and how long any connection (so any call on it) lasts: past its age it is
// told to go away, and its calls get the grace time to end before it is closed.
// The channel argument of our gRPC build that caps a listener's connections
// (scripts/grpc-mends/03-connection-budget.patch): a full listener closes a connection of the source
// address that holds the most, one that has begun no call first, to make room for a new one.
inline constexpr const char* kMaxConnectionsPerListenerArg = "harbex.max_connections_per_listener";

struct GrpcLimits {
  // The connections the listener keeps at most; the program lowers it to the listener's share of
  // the open-file limit.
  std::size_t max_connections = 1024;
  // From accept to the caller's HTTP/2 settings: a connection that has not got that far is closed.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // The metadata a call's header block may carry; past it the connection ends. The library
  // bounds the block's wire bytes at four times this as they arrive.
  int max_metadata_size = 16 * 1024;
  int max_concurrent_streams = 32;
  std::chrono::milliseconds max_connection_idle = std::chrono::minutes(5);
  std::chrono::milliseconds max_connection_age = std::chrono::minutes(10);
  std::chrono::milliseconds max_connection_age_grace = std::chrono::minutes(1);
};

class GrpcServer final : public service::NetworkService::Service {
 public:
  GrpcServer(const config::Config& config, std::shared_ptr<storage::StorageManager> sm,
             Submit submit);
  grpc::Status NewEvent(grpc::ServerContext* context, const event::Event* request,
                        ::network::Acknowledge* reply) override;

 private:
  const config::Config& config_;
  std::shared_ptr<storage::StorageManager> sm_;
  Submit submit_;
};

// A started server. Start() opens the listener (and loads TLS), so that the caller knows the
// service is up before it advertises the address.
class GrpcEndpoint {
 public:
  // Error when the address cannot be listened on or the certificate files cannot be loaded.
  // With no address configured it returns an endpoint that is not serving (Serving() false).
  static hx::Result<std::unique_ptr<GrpcEndpoint>> Start(
      const config::Config& config, std::shared_ptr<storage::StorageManager> sm, Submit submit,
      GrpcLimits limits = {});
  ~GrpcEndpoint();
  bool Serving() const { return server_ != nullptr; }
  int Port() const { return port_; }
  // Blocks until Shutdown().
  void Wait();
  void Shutdown();

 private:
  std::unique_ptr<GrpcServer> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace hx::messenger::server
