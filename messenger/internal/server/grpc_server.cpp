/*
 * Accepts events over gRPC, checks the caller and hands each event to a worker pool for storage.
 * The token is checked twice: by the credentials when a call starts, before its handler runs, and
 * again by AuthInterceptor inside NewEvent, which also applies the IP allowlist. An
 * acknowledgement means the pool took the event, not that it is stored. GrpcEndpoint owns the
 * service and the server, and Start sets up credentials, limits and service before the server
 * begins to listen.
 */
#include "messenger/internal/server/grpc_server.h"

#include <grpc/grpc_security.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "messenger/internal/logging.h"
#include "messenger/pkg/util/util.h"
#include "pkg/compat/compat.h"

namespace hx::messenger::server {
namespace {

// Binary mode keeps the bytes as they are on disk. An empty result means the file could not be
// opened; an empty file gives an empty string instead.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(compat::Utf8Path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The host part of a transport peer text such as "ipv4:127.0.0.1:5000" or "ipv6:[::1]:5000".
hx::Result<std::string> PeerHost(std::string peer) {
  for (const char* scheme : {"ipv4:", "ipv6:"}) {
    if (peer.rfind(scheme, 0) == 0) {
      peer = peer.substr(std::string(scheme).size());
      break;
    }
  }
  // Brackets mark an IPv6 host, whose own colons would confuse the search for the port. For
  // "[::1]:5000" the closing bracket is at index 4 and a colon must follow it; substr(1, 3) then
  // gives "::1".
  if (!peer.empty() && peer[0] == '[') {
    auto close = peer.find(']');
    if (close == std::string::npos || close + 1 >= peer.size() || peer[close + 1] != ':') {
      return hx::Fail(hx::kInvalidArgument, "address " + peer + ": missing port in address");
    }
    return peer.substr(1, close - 1);
  }
  auto colon = peer.rfind(':');
  if (colon == std::string::npos) {
    return hx::Fail(hx::kInvalidArgument, "address " + peer + ": missing port in address");
  }
  std::string host = peer.substr(0, colon);
  // The last colon was taken as the port separator, so another one before it means an IPv6 address
  // without brackets, where host and port cannot be told apart: "::1:5000" is refused.
  if (host.find(':') != std::string::npos) {
    return hx::Fail(hx::kInvalidArgument, "address " + peer + ": too many colons in address");
  }
  return host;
}

// Plain connections whose calls pass a metadata check when they start. The library's own plain
// credentials take no such check; the core's do, so these wrap those.
class CheckedPlainCredentials final : public grpc::ServerCredentials {
 public:
  CheckedPlainCredentials() : creds_(grpc_insecure_server_credentials_create()) {}
  // Drops only this object's reference. The core takes its own when a port is added, so a running
  // server keeps the credentials alive.
  ~CheckedPlainCredentials() override { grpc_server_credentials_release(creds_); }
  void SetAuthMetadataProcessor(
      const std::shared_ptr<grpc::AuthMetadataProcessor>& processor) override {
    // The core's interface is plain C and carries only a raw pointer as state, so the shared
    // pointer itself is put on the heap. The core owns that copy from here and frees it through
    // Destroy.
    grpc_server_credentials_set_auth_metadata_processor(
        creds_, {&Process, &Destroy, new std::shared_ptr<grpc::AuthMetadataProcessor>(processor)});
  }

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    return grpc_server_add_http2_port(server, addr.c_str(), creds_);
  }
  // The slice must come by reference: a short slice holds its bytes inside itself, so a view into
  // a local copy would dangle. The view is valid only as long as the slice.
  static grpc::string_ref Ref(const grpc_slice& slice) {
    return {reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)), GRPC_SLICE_LENGTH(slice)};
  }
  // Runs on the transport's thread; the check never blocks.
  static void Process(void* state, grpc_auth_context* /*context*/, const grpc_metadata* md,
                      size_t count, grpc_process_auth_metadata_done_cb done, void* user_data) {
    auto& processor = *static_cast<std::shared_ptr<grpc::AuthMetadataProcessor>*>(state);
    grpc::AuthMetadataProcessor::InputMetadata metadata;
    for (size_t i = 0; i < count; ++i) metadata.emplace(Ref(md[i].key), Ref(md[i].value));
    grpc::AuthMetadataProcessor::OutputMetadata consumed, response;
    grpc::Status status = processor->Process(metadata, nullptr, &consumed, &response);
    // Nothing is reported as consumed, so the authorization entry stays in the call's metadata,
    // where AuthInterceptor reads it again. The temporary message string lives until done returns.
    done(user_data, nullptr, 0, nullptr, 0, static_cast<grpc_status_code>(status.error_code()),
         status.ok() ? nullptr : status.error_message().c_str());
  }
  static void Destroy(void* state) {
    delete static_cast<std::shared_ptr<grpc::AuthMetadataProcessor>*>(state);
  }

  grpc_server_credentials* creds_;
};

int Milliseconds(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<int64_t>(d.count(), std::numeric_limits<int>::max()));
}

}  // namespace

grpc::Status CheckCallToken(const config::Config& config,
                            const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  if (metadata.empty()) {
    logging::Error("metadata is not provided", {});
    return {grpc::StatusCode::UNAUTHENTICATED, "metadata is not provided"};
  }
  // Without an authorization entry the token stays empty and ValidateToken decides. The key is
  // looked up in lower case, as gRPC delivers metadata keys.
  std::string token;
  if (auto it = metadata.find("authorization"); it != metadata.end()) {
    token.assign(it->second.data(), it->second.size());
  }
  if (auto ok = util::ValidateToken(token, config.server.grpc.auth.token); !ok) {
    logging::Error("failed to validate token", {{"error", ok.error().message()}});
    return {grpc::StatusCode::UNAUTHENTICATED, "failed to validate token"};
  }
  return grpc::Status::OK;
}

grpc::Status CallTokenCheck::Process(const InputMetadata& metadata, grpc::AuthContext* /*context*/,
                                     OutputMetadata* /*consumed*/, OutputMetadata* /*response*/) {
  return CheckCallToken(config_, metadata);
}

grpc::Status AuthInterceptor(const config::Config& config, const grpc::ServerContext& context) {
  // The token comes first, so a caller without a valid one gets the same answer whether or not its
  // address is on the allowlist.
  if (auto token = CheckCallToken(config, context.client_metadata()); !token.ok()) return token;
  // An unset allowlist turns the address check off. Once it is set, a peer that is missing or
  // cannot be parsed is refused, not let through.
  if (config.server.grpc.auth.ip_allowlist) {
    std::string peer = context.peer();
    if (peer.empty()) {
      logging::Error("could not get peer from context", {});
      return {grpc::StatusCode::UNAUTHENTICATED, "could not get peer from context"};
    }
    auto host = PeerHost(peer);
    if (!host) {
      logging::Error("could not parse client IP address", {{"error", host.error().message()}});
      return {grpc::StatusCode::UNAUTHENTICATED, "could not parse client IP address"};
    }
    if (!util::ValidateIP(*host, *config.server.grpc.auth.ip_allowlist)) {
      logging::Error("IP address not allowed", {{"ip", *host}});
      return {grpc::StatusCode::PERMISSION_DENIED, "IP address not allowed"};
    }
  }
  return grpc::Status::OK;
}

GrpcServer::GrpcServer(const config::Config& config, std::shared_ptr<storage::StorageManager> sm,
                       Submit submit)
    : config_(config), sm_(std::move(sm)), submit_(std::move(submit)) {}

grpc::Status GrpcServer::NewEvent(grpc::ServerContext* context, const event::Event* request,
                                  ::network::Acknowledge* reply) {
  if (auto auth = AuthInterceptor(config_, *context); !auth.ok()) return auth;
  // Checked before the event is taken, because after the acknowledgement a storage failure can no
  // longer be reported to the sender.
  if (!sm_->IsWriterHealthy()) {
    logging::Error("writer service is not healthy", {});
    return {grpc::StatusCode::INTERNAL, "writer service is not healthy"};
  }
  logging::Debug("new event received", {{"network", request->network_id()},
                                        {"num-items", request->items_size()}});
  // The request belongs to the gRPC library and may be gone once this handler returns, so the task
  // gets its own copy. The task also holds the storage manager and does not touch this object.
  auto event = std::make_shared<event::Event>(*request);
  auto sm = sm_;
  auto submitted = submit_([sm, event] {
    if (auto stored = sm->StoreEvent(*event); !stored) {
      // The sender already has its answer by now, so a failed store is only logged and is not
      // retried here.
      logging::Error("failed to save event", {{"error", stored.error().message()}});
      return;
    }
    logging::Debug("event saved with success", {{"event", event->ShortDebugString()}});
  });
  if (!submitted) {
    // The pool is shutting down: the event could not be taken, so it must not be acknowledged.
    return {grpc::StatusCode::UNAVAILABLE, submitted.error().message()};
  }
  reply->set_ack(true);
  return grpc::Status::OK;
}

hx::Result<std::unique_ptr<GrpcEndpoint>> GrpcEndpoint::Start(
    const config::Config& config, std::shared_ptr<storage::StorageManager> sm, Submit submit,
    GrpcLimits limits) {
  auto endpoint = std::unique_ptr<GrpcEndpoint>(new GrpcEndpoint());
  const std::string& addr = config.server.grpc.addr;
  if (addr.empty()) {
    logging::Warn("gRPC server address not set and will not be started", {});
    // An endpoint without a server is a valid result: Wait returns at once and Shutdown does
    // nothing.
    return endpoint;
  }
  std::shared_ptr<grpc::ServerCredentials> creds;
  const auto& cert = config.server.cert;
  if (!cert.cert_file.empty() && !cert.key_file.empty()) {
    auto chain = ReadFile(cert.cert_file);
    auto key = ReadFile(cert.key_file);
    if (!chain || !key) {
      // If neither file can be read, the error names the certificate file.
      auto err = hx::Error(hx::kNotFound, "open " + (chain ? cert.key_file : cert.cert_file) +
                                              ": no such file or unreadable");
      logging::Error("failed to load certificates", {{"error", err.message()}});
      return hx::Fail(err);
    }
    grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_key_cert_pairs.push_back({*key, *chain});
    creds = grpc::SslServerCredentials(options);
    logging::Debug("TLS credentials loaded for gRPC server", {});
  } else {
    logging::Info("TLS credentials not provided", {});
    creds = std::make_shared<CheckedPlainCredentials>();
  }
  // Both kinds of credentials get the same token check, and it must be in place before
  // BuildAndStart opens the port to calls.
  creds->SetAuthMetadataProcessor(std::make_shared<CallTokenCheck>(config));
  endpoint->service_ = std::make_unique<GrpcServer>(config, std::move(sm), std::move(submit));
  grpc::ServerBuilder builder;
  // The port is written during BuildAndStart and stays 0 if the address cannot be bound. With port
  // 0 in the address, it receives the one the system chose.
  builder.AddListeningPort(addr, creds, &endpoint->port_);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams);
  builder.AddChannelArgument(
      kMaxConnectionsPerListenerArg,
      static_cast<int>(std::min<std::size_t>(limits.max_connections,
                                             std::numeric_limits<int>::max())));
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             Milliseconds(limits.handshake_timeout));
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, limits.max_metadata_size);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             Milliseconds(limits.max_connection_idle));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS,
                             Milliseconds(limits.max_connection_age));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
                             Milliseconds(limits.max_connection_age_grace));
  // The builder keeps only a raw pointer, so the endpoint must hold the service for as long as the
  // server runs.
  builder.RegisterService(endpoint->service_.get());
  endpoint->server_ = builder.BuildAndStart();
  if (!endpoint->server_ || endpoint->port_ == 0) {
    endpoint->server_.reset();
    auto err = hx::Error(hx::kUnavailable, "listen tcp " + addr + ": cannot listen on address");
    logging::Error("failed to create a tcp listener", {{"error", err.message()}});
    return hx::Fail(err);
  }
  logging::Info("gRPC server started listening", {{"addr", addr}});
  return endpoint;
}

GrpcEndpoint::~GrpcEndpoint() { Shutdown(); }

// Blocks until the server has shut down, so Shutdown has to come from another thread.
void GrpcEndpoint::Wait() {
  if (server_) server_->Wait();
}

void GrpcEndpoint::Shutdown() {
  // New calls are refused at once, and running ones have five seconds to finish before they are
  // cancelled. This does not wait for events already handed to the pool. The destructor calls it
  // too, so an explicit call beforehand is optional.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace hx::messenger::server
