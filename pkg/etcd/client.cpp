// pkg/etcd/client.cpp: the gRPC implementation of Client, Watch and KeepAlive.
#include "pkg/etcd/client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "pkg/compat/compat.h"

namespace hx::etcd {

namespace pb = etcdserverpb;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Small builders and conversions

Compare Compare::Version(std::string key, Cmp cmp, int64_t version) {
  Compare c;
  c.target = Target::kVersion, c.cmp = cmp, c.key = std::move(key), c.number = version;
  return c;
}
Compare Compare::CreateRevision(std::string key, Cmp cmp, int64_t revision) {
  Compare c;
  c.target = Target::kCreateRevision, c.cmp = cmp, c.key = std::move(key), c.number = revision;
  return c;
}
Compare Compare::ModRevision(std::string key, Cmp cmp, int64_t revision) {
  Compare c;
  c.target = Target::kModRevision, c.cmp = cmp, c.key = std::move(key), c.number = revision;
  return c;
}
Compare Compare::Value(std::string key, Cmp cmp, std::string value) {
  Compare c;
  c.target = Target::kValue, c.cmp = cmp, c.key = std::move(key), c.value = std::move(value);
  return c;
}
Compare Compare::Lease(std::string key, Cmp cmp, int64_t lease) {
  Compare c;
  c.target = Target::kLease, c.cmp = cmp, c.key = std::move(key), c.number = lease;
  return c;
}

Op Op::Get(std::string key, GetOptions options) {
  Op op;
  op.kind = Kind::kGet;
  op.key = std::move(key);
  op.get = std::move(options);
  return op;
}
Op Op::Put(std::string key, std::string value, PutOptions options) {
  Op op;
  op.kind = Kind::kPut;
  op.key = std::move(key);
  op.value = std::move(value);
  op.put = options;
  return op;
}
Op Op::Delete(std::string key, DeleteOptions options) {
  Op op;
  op.kind = Kind::kDelete;
  op.key = std::move(key);
  op.del = std::move(options);
  return op;
}

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

namespace {

std::string RangeEnd(std::string_view key, bool prefix, const std::string& range_end) {
  if (prefix) return PrefixRangeEnd(key);
  return range_end;
}

KeyValue FromPb(const mvccpb::KeyValue& kv) {
  return {.key = kv.key(),
          .value = kv.value(),
          .create_revision = kv.create_revision(),
          .mod_revision = kv.mod_revision(),
          .version = kv.version(),
          .lease = kv.lease()};
}

void ToPb(std::string_view key, const GetOptions& o, pb::RangeRequest* r) {
  r->set_key(std::string(key));
  r->set_range_end(RangeEnd(key, o.prefix, o.range_end));
  r->set_limit(o.limit);
  r->set_revision(o.revision);
  r->set_keys_only(o.keys_only);
  r->set_count_only(o.count_only);
  switch (o.sort_order) {
    case SortOrder::kNone:
      r->set_sort_order(pb::RangeRequest::NONE);
      break;
    case SortOrder::kAscend:
      r->set_sort_order(pb::RangeRequest::ASCEND);
      break;
    case SortOrder::kDescend:
      r->set_sort_order(pb::RangeRequest::DESCEND);
      break;
  }
  switch (o.sort_target) {
    case SortTarget::kKey:
      r->set_sort_target(pb::RangeRequest::KEY);
      break;
    case SortTarget::kVersion:
      r->set_sort_target(pb::RangeRequest::VERSION);
      break;
    case SortTarget::kCreateRevision:
      r->set_sort_target(pb::RangeRequest::CREATE);
      break;
    case SortTarget::kModRevision:
      r->set_sort_target(pb::RangeRequest::MOD);
      break;
    case SortTarget::kValue:
      r->set_sort_target(pb::RangeRequest::VALUE);
      break;
  }
  r->set_min_create_revision(o.min_create_revision);
  r->set_max_create_revision(o.max_create_revision);
  r->set_min_mod_revision(o.min_mod_revision);
  r->set_max_mod_revision(o.max_mod_revision);
}

void ToPb(std::string_view key, std::string_view value, const PutOptions& o, pb::PutRequest* r) {
  r->set_key(std::string(key));
  r->set_value(std::string(value));
  r->set_lease(o.lease);
  r->set_prev_kv(o.prev_kv);
}

void ToPb(std::string_view key, const DeleteOptions& o, pb::DeleteRangeRequest* r) {
  r->set_key(std::string(key));
  r->set_range_end(RangeEnd(key, o.prefix, o.range_end));
  r->set_prev_kv(o.prev_kv);
}

GetResult FromPb(const pb::RangeResponse& r) {
  GetResult out;
  out.revision = r.header().revision(), out.more = r.more(), out.count = r.count();
  out.kvs.reserve(r.kvs_size());
  for (const auto& kv : r.kvs()) out.kvs.push_back(FromPb(kv));
  return out;
}
PutResult FromPb(const pb::PutResponse& r) {
  PutResult out;
  out.revision = r.header().revision();
  if (r.has_prev_kv()) out.prev_kv = FromPb(r.prev_kv());
  return out;
}
DeleteResult FromPb(const pb::DeleteRangeResponse& r) {
  DeleteResult out;
  out.revision = r.header().revision(), out.deleted = r.deleted();
  for (const auto& kv : r.prev_kvs()) out.prev_kvs.push_back(FromPb(kv));
  return out;
}

void ToPb(const Compare& c, pb::Compare* p) {
  p->set_key(c.key);
  switch (c.cmp) {
    case Cmp::kEqual:
      p->set_result(pb::Compare::EQUAL);
      break;
    case Cmp::kGreater:
      p->set_result(pb::Compare::GREATER);
      break;
    case Cmp::kLess:
      p->set_result(pb::Compare::LESS);
      break;
    case Cmp::kNotEqual:
      p->set_result(pb::Compare::NOT_EQUAL);
      break;
  }
  switch (c.target) {
    case Compare::Target::kVersion:
      p->set_target(pb::Compare::VERSION);
      p->set_version(c.number);
      break;
    case Compare::Target::kCreateRevision:
      p->set_target(pb::Compare::CREATE);
      p->set_create_revision(c.number);
      break;
    case Compare::Target::kModRevision:
      p->set_target(pb::Compare::MOD);
      p->set_mod_revision(c.number);
      break;
    case Compare::Target::kValue:
      p->set_target(pb::Compare::VALUE);
      p->set_value(c.value);
      break;
    case Compare::Target::kLease:
      p->set_target(pb::Compare::LEASE);
      p->set_lease(c.number);
      break;
  }
}

void ToPb(const Op& op, pb::RequestOp* p) {
  switch (op.kind) {
    case Op::Kind::kGet:
      ToPb(op.key, op.get, p->mutable_request_range());
      break;
    case Op::Kind::kPut:
      ToPb(op.key, op.value, op.put, p->mutable_request_put());
      break;
    case Op::Kind::kDelete:
      ToPb(op.key, op.del, p->mutable_request_delete_range());
      break;
  }
}

OpResult FromPb(const pb::ResponseOp& r) {
  OpResult out;
  switch (r.response_case()) {
    case pb::ResponseOp::kResponseRange:
      out.kind = Op::Kind::kGet;
      out.get = FromPb(r.response_range());
      break;
    case pb::ResponseOp::kResponsePut:
      out.kind = Op::Kind::kPut;
      out.put = FromPb(r.response_put());
      break;
    case pb::ResponseOp::kResponseDeleteRange:
      out.kind = Op::Kind::kDelete;
      out.del = FromPb(r.response_delete_range());
      break;
    default:
      break;
  }
  return out;
}

hx::Error FromStatus(std::string_view op, const grpc::Status& s) {
  std::string text = "etcd " + std::string(op) + ": " + s.error_message();
  const std::string& m = s.error_message();
  switch (s.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return hx::Error(kUnavailable, text);
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return hx::Error(kTimeout, text);
    case grpc::StatusCode::CANCELLED:
      return hx::Error(kCanceled, text);
    case grpc::StatusCode::NOT_FOUND:
      return hx::Error(kNotFound, text);
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::PERMISSION_DENIED:
      return hx::Error(kPermissionDenied, text);
    case grpc::StatusCode::OUT_OF_RANGE:
      if (m.find("compacted") != std::string::npos) return hx::Error(kCompacted, text);
      return hx::Error(kInvalidArgument, text);
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
      return hx::Error(kInvalidArgument, text);
    default:
      return hx::Error(kUnknown, text);
  }
}

bool IsTokenProblem(const grpc::Status& s) {
  const std::string& m = s.error_message();
  return m.find("invalid auth token") != std::string::npos ||
         m.find("revision of auth store is old") != std::string::npos ||
         m.find("user name is empty") != std::string::npos;
}

hx::Result<std::string> ReadPem(const std::string& path, std::string_view what,
                                std::string_view marker) {
  std::ifstream in(compat::Utf8Path(path), std::ios::binary);
  if (!in) return hx::Fail(hx::FromErrno(errno, "read etcd " + std::string(what) + " " + path));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  if (data.find("-----BEGIN") == std::string::npos || data.find(marker) == std::string::npos) {
    return hx::Fail(kInvalidArgument,
                    "etcd " + std::string(what) + " " + path + ": no PEM data found");
  }
  return data;
}

struct Endpoint {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Auth::Stub> auth;
};

class ClientImpl;

// ---------------------------------------------------------------------------------------------
// Watch

class WatchImpl final : public Watch {
 public:
  WatchImpl(std::shared_ptr<ClientImpl> client, std::string key, WatchOptions options)
      : client_(std::move(client)), key_(std::move(key)), options_(std::move(options)) {
    next_revision_ = options_.start_revision;
  }
  ~WatchImpl() override {
    Close();
    Drop();
  }

  hx::Status Open(std::stop_token stop);
  hx::Result<WatchResponse> Next(std::stop_token stop) override;
  int64_t CompactRevision() const override { return compact_revision_.load(); }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (context_) context_->TryCancel();
    cv_.notify_all();
  }

 private:
  void Cancel() {
    std::lock_guard lock(mu_);
    if (context_) context_->TryCancel();
    cv_.notify_all();
  }
  // Ends the current stream (consumer thread only); returns its final status. A stream that
  // already ended by itself (its read or write failed) is not cancelled first: the cancellation
  // could stand in for the status the stream ended with, and a server that went away would read
  // as a watch that was cancelled here.
  grpc::Status Drop(bool ended = false) {
    grpc::Status status;
    std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream;
    {
      std::lock_guard lock(mu_);
      stream = std::move(stream_);
      if (context_ && !ended) context_->TryCancel();
    }
    if (stream) {
      status = stream->Finish();
    }
    std::lock_guard lock(mu_);
    context_.reset();
    return status;
  }
  // Closes the watch for good and hands `err` back.
  hx::Error Fault(const hx::Error& err) {
    Close();
    Drop();
    return err;
  }
  hx::Error Compacted(int64_t compact) {
    compact_revision_ = compact;
    return Fault(hx::Error(
        kCompacted, "etcd watch " + key_ + ": revision " + std::to_string(next_revision_) +
                        " has been compacted (compact revision " + std::to_string(compact) + ")"));
  }

  std::shared_ptr<ClientImpl> client_;
  std::string key_;
  WatchOptions options_;
  int64_t next_revision_ = 0;  // where a resumed stream starts
  std::atomic<int64_t> compact_revision_{0};

  std::mutex mu_;  // guards context_, stream_ (pointer) and closed_
  std::condition_variable_any cv_;
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// KeepAlive

class KeepAliveImpl final : public KeepAlive {
 public:
  KeepAliveImpl(std::shared_ptr<ClientImpl> client, int64_t lease, KeepAliveCallbacks callbacks)
      : client_(std::move(client)), lease_(lease), callbacks_(std::move(callbacks)) {}
  ~KeepAliveImpl() override { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  hx::Status Wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return done_; });
    if (!done_ || !end_) return hx::Fail(kCanceled, "etcd keep-alive: canceled");
    return hx::Fail(*end_);
  }
  bool Alive() const override {
    std::lock_guard lock(mu_);
    return !done_;
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      if (active_) active_->TryCancel();
      cv_.notify_all();
    }
    std::lock_guard join(join_mu_);  // Stop() may race with itself (owner and monitor)
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  // One renewal: the TTL etcd reports (0 or less: the lease is gone).
  hx::Result<int64_t> Round(Clock::time_point deadline);
  void Run();
  // Waits until `until` or Stop(); true when stopped.
  bool Sleep(Clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return stopped_; });
    return stopped_;
  }
  void Finish(std::optional<hx::Error> end) {
    if (end && callbacks_.on_lost) callbacks_.on_lost(*end);
    std::lock_guard lock(mu_);
    done_ = true;
    end_ = std::move(end);
    cv_.notify_all();
  }

  std::shared_ptr<ClientImpl> client_;
  int64_t lease_;
  KeepAliveCallbacks callbacks_;
  std::mutex join_mu_;  // serialises joining thread_
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  bool stopped_ = false;
  bool done_ = false;
  std::optional<hx::Error> end_;
  grpc::ClientContext* active_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Client

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(ClientOptions options, std::vector<std::unique_ptr<Endpoint>> endpoints)
      : options_(std::move(options)), endpoints_(std::move(endpoints)) {}

  hx::Result<GetResult> Get(std::string_view key, const GetOptions& options,
                            std::stop_token stop) override {
    pb::RangeRequest req;
    ToPb(key, options, &req);
    pb::RangeResponse resp;
    auto st = Invoke("get", stop, [&](Endpoint& ep, grpc::ClientContext* ctx) {
      return ep.kv->Range(ctx, req, &resp);
    });
    if (!st) return hx::Fail(st.error());
    return FromPb(resp);
  }

  hx::Result<PutResult> Put(std::string_view key, std::string_view value, const PutOptions& options,
                            std::stop_token stop) override {
    pb::PutRequest req;
    ToPb(key, value, options, &req);
    pb::PutResponse resp;
    auto st = Invoke("put", stop, [&](Endpoint& ep, grpc::ClientContext* ctx) {
      return ep.kv->Put(ctx, req, &resp);
    });
    if (!st) return hx::Fail(st.error());
    return FromPb(resp);
  }

  hx::Result<DeleteResult> Delete(std::string_view key, const DeleteOptions& options,
                                  std::stop_token stop) override {
    pb::DeleteRangeRequest req;
    ToPb(key, options, &req);
    pb::DeleteRangeResponse resp;
    auto st = Invoke("delete", stop, [&](Endpoint& ep, grpc::ClientContext* ctx) {
      return ep.kv->DeleteRange(ctx, req, &resp);
    });
    if (!st) return hx::Fail(st.error());
    return FromPb(resp);
  }

  hx::Result<TxnResult> Txn(const std::vector<Compare>& compare, const std::vector<Op>& then,
                            const std::vector<Op>& otherwise, std::stop_token stop) override {
    pb::TxnRequest req;
    for (const auto& c : compare) ToPb(c, req.add_compare());
    for (const auto& op : then) ToPb(op, req.add_success());
    for (const auto& op : otherwise) ToPb(op, req.add_failure());
    pb::TxnResponse resp;
    auto st = Invoke("txn", stop, [&](Endpoint& ep, grpc::ClientContext* ctx) {
      return ep.kv->Txn(ctx, req, &resp);
    });
    if (!st) return hx::Fail(st.error());
    TxnResult out;
    out.revision = resp.header().revision(), out.succeeded = resp.succeeded();
    for (const auto& r : resp.responses()) out.results.push_back(FromPb(r));
    return out;
  }

  hx::Status Compact(int64_t revision, bool physical, std::stop_token stop) override {
    pb::CompactionRequest req;
    req.set_revision(revision);
    req.set_physical(physical);
    pb::CompactionResponse resp;
    return Invoke("compact", stop, [&](Endpoint& ep, grpc::ClientContext* ctx) {
      return ep.kv->Compact(ctx, req, &resp);
    });
  }

  hx::Result<LeaseGrant> Grant(int64_t ttl_seconds, std::stop_token stop) override {
    pb::LeaseGrantRequest req;
    req.set_ttl(ttl_seconds);
    pb::LeaseGrantResponse resp;
    auto st = Invoke("lease grant", stop, [&](Endpoint& ep, grpc::ClientContext* ctx) {
      return ep.lease->LeaseGrant(ctx, req, &resp);
    });
    if (!st) return hx::Fail(st.error());
    if (!resp.error().empty()) return hx::Fail(kUnknown, "etcd lease grant: " + resp.error());
    return LeaseGrant{.id = resp.id(), .ttl = resp.ttl()};
  }

  hx::Status Revoke(int64_t lease, std::stop_token stop) override {
    pb::LeaseRevokeRequest req;
    req.set_id(lease);
    pb::LeaseRevokeResponse resp;
    return Invoke("lease revoke", stop, [&](Endpoint& ep, grpc::ClientContext* ctx) {
      return ep.lease->LeaseRevoke(ctx, req, &resp);
    });
  }

  hx::Result<LeaseTimeToLive> TimeToLive(int64_t lease, bool keys, std::stop_token stop) override {
    pb::LeaseTimeToLiveRequest req;
    req.set_id(lease);
    req.set_keys(keys);
    pb::LeaseTimeToLiveResponse resp;
    auto st = Invoke("lease time-to-live", stop, [&](Endpoint& ep, grpc::ClientContext* ctx) {
      return ep.lease->LeaseTimeToLive(ctx, req, &resp);
    });
    if (!st) return hx::Fail(st.error());
    LeaseTimeToLive out;
    out.id = resp.id(), out.ttl = resp.ttl(), out.granted_ttl = resp.grantedttl();
    for (const auto& k : resp.keys()) out.keys.push_back(k);
    return out;
  }

  hx::Result<std::unique_ptr<KeepAlive>> KeepAliveLease(int64_t lease,
                                                        KeepAliveCallbacks callbacks) override {
    auto ka = std::make_unique<KeepAliveImpl>(shared_from_this(), lease, std::move(callbacks));
    ka->Start();
    return std::unique_ptr<KeepAlive>(std::move(ka));
  }

  hx::Result<std::unique_ptr<Watch>> WatchKeys(std::string_view key, const WatchOptions& options,
                                               std::stop_token stop) override {
    for (size_t tried = 1;; ++tried) {
      auto w = std::make_unique<WatchImpl>(shared_from_this(), std::string(key), options);
      auto st = w->Open(stop);
      if (st) return std::unique_ptr<Watch>(std::move(w));
      // Open() has moved on from an unavailable endpoint: try the next one.
      if (!hx::is(st.error(), kUnavailable) || tried >= endpoints_.size()) {
        return hx::Fail(st.error());
      }
    }
  }

  // Runs one unary call: fills the context (deadline, token, cancellation), moves to the next
  // endpoint when this one is unavailable, and logs in again once when the token is refused.
  template <class Fn>
  hx::Status Invoke(std::string_view op, std::stop_token stop, Fn&& fn) {
    bool relogged = false;
    size_t tried = 0;
    while (true) {
      size_t index = current_.load();
      Endpoint& ep = *endpoints_[index];
      grpc::ClientContext ctx;
      if (options_.request_timeout.count() > 0) {
        ctx.set_deadline(std::chrono::system_clock::now() + options_.request_timeout);
      }
      auto token = Token(stop);
      if (!token) return hx::Fail(hx::wrap(token.error(), "etcd " + std::string(op)));
      if (!token->empty()) ctx.AddMetadata("token", *token);
      grpc::Status status;
      {
        std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
        status = fn(ep, &ctx);
      }
      if (status.ok()) return {};
      if (stop.stop_requested()) {
        return hx::Fail(kCanceled, "etcd " + std::string(op) + ": canceled");
      }
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE && ++tried < endpoints_.size()) {
        MoveOn(index);
        continue;
      }
      if (!relogged && !options_.username.empty() && IsTokenProblem(status)) {
        relogged = true;
        ForgetToken(*token);
        continue;
      }
      return hx::Fail(FromStatus(op, status));
    }
  }

  // Prepares a streaming call's context on the current endpoint.
  hx::Result<Endpoint*> StreamContext(grpc::ClientContext* ctx, std::stop_token stop) {
    auto token = Token(stop);
    if (!token) return hx::Fail(token.error());
    if (!token->empty()) ctx->AddMetadata("token", *token);
    return endpoints_[current_.load()].get();
  }
  // A stream found endpoint `ep` unavailable (or refused the token).
  void StreamFailed(Endpoint* ep, const grpc::Status& status) {
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      if (endpoints_[i].get() == ep && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        MoveOn(i);
      }
    }
    if (IsTokenProblem(status)) {
      std::lock_guard lock(token_mu_);
      token_.clear();
    }
  }

 private:
  void MoveOn(size_t from) {
    size_t expected = from;
    current_.compare_exchange_strong(expected, (from + 1) % endpoints_.size());
  }

  void ForgetToken(const std::string& stale) {
    std::lock_guard lock(token_mu_);
    if (token_ == stale) token_.clear();
  }

  // The authentication token ("" without a user name), logging in when there is none.
  hx::Result<std::string> Token(std::stop_token stop) {
    if (options_.username.empty()) return std::string();
    std::lock_guard lock(token_mu_);
    if (!token_.empty()) return token_;
    pb::AuthenticateRequest req;
    req.set_name(options_.username);
    req.set_password(options_.password);
    grpc::Status status;
    for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
      size_t index = current_.load();
      pb::AuthenticateResponse resp;
      grpc::ClientContext ctx;
      if (options_.request_timeout.count() > 0) {
        ctx.set_deadline(std::chrono::system_clock::now() + options_.request_timeout);
      }
      {
        std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
        status = endpoints_[index]->auth->Authenticate(&ctx, req, &resp);
      }
      if (status.ok()) {
        token_ = resp.token();
        return token_;
      }
      if (status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
      MoveOn(index);
    }
    if (stop.stop_requested()) return hx::Fail(kCanceled, "etcd authenticate: canceled");
    return hx::Fail(FromStatus("authenticate", status));
  }

  ClientOptions options_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::atomic<size_t> current_{0};
  std::mutex token_mu_;  // guards token_ (and serialises logins)
  std::string token_;
};

// ---------------------------------------------------------------------------------------------
// Watch implementation

hx::Status WatchImpl::Open(std::stop_token stop) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  auto ep = client_->StreamContext(ctx.get(), stop);
  if (!ep) return hx::Fail(hx::wrap(ep.error(), "etcd watch"));
  {
    std::lock_guard lock(mu_);
    if (closed_) return hx::Fail(kClosed, "etcd watch: closed");
    context_ = std::move(ctx);
    stream_ = (*ep)->watch->Watch(context_.get());
  }
  std::stop_callback cancel(stop, [this] { Cancel(); });
  pb::WatchRequest req;
  auto* create = req.mutable_create_request();
  create->set_key(key_);
  create->set_range_end(RangeEnd(key_, options_.prefix, options_.range_end));
  create->set_start_revision(next_revision_);
  create->set_prev_kv(options_.prev_kv);
  if (options_.no_put) create->add_filters(pb::WatchCreateRequest::NOPUT);
  if (options_.no_delete) create->add_filters(pb::WatchCreateRequest::NODELETE);
  pb::WatchResponse resp;
  if (stream_->Write(req)) {
    while (stream_->Read(&resp)) {
      if (resp.compact_revision() != 0) return hx::Fail(Compacted(resp.compact_revision()));
      if (resp.created()) {
        if (resp.canceled()) {
          Drop();
          return hx::Fail(kInvalidArgument, "etcd watch " + key_ + ": " + resp.cancel_reason());
        }
        if (next_revision_ == 0) next_revision_ = resp.header().revision() + 1;
        return {};
      }
    }
  }
  grpc::Status status = Drop(/*ended=*/true);
  if (stop.stop_requested()) return hx::Fail(kCanceled, "etcd watch: canceled");
  client_->StreamFailed(*ep, status);
  if (status.ok()) return hx::Fail(kClosed, "etcd watch: stream ended");
  return hx::Fail(FromStatus("watch", status));
}

hx::Result<WatchResponse> WatchImpl::Next(std::stop_token stop) {
  std::stop_callback cancel(stop, [this] { Cancel(); });
  auto backoff = std::chrono::milliseconds(100);
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return hx::Fail(kClosed, "etcd watch: closed");
    }
    if (stop.stop_requested()) {
      Close();
      return hx::Fail(kCanceled, "etcd watch: canceled");
    }
    if (!stream_) {
      // A broken stream: resume after the last revision delivered.
      auto st = Open(stop);
      if (st) {
        backoff = std::chrono::milliseconds(100);
        continue;
      }
      if (hx::is(st.error(), kCompacted)) return hx::Fail(st.error());
      if (hx::is(st.error(), kCanceled) && stop.stop_requested()) continue;
      if (!options_.resume || hx::is(st.error(), kClosed) || hx::is(st.error(), kInvalidArgument)) {
        return hx::Fail(Fault(st.error()));
      }
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, backoff, [&] { return closed_; });
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
      continue;
    }
    pb::WatchResponse resp;
    if (stream_->Read(&resp)) {
      if (resp.compact_revision() != 0) return hx::Fail(Compacted(resp.compact_revision()));
      if (resp.canceled()) {
        return hx::Fail(Fault(hx::Error(
            kClosed, "etcd watch " + key_ + ": canceled by the server: " + resp.cancel_reason())));
      }
      if (resp.created()) continue;
      WatchResponse out;
      out.revision = resp.header().revision();
      out.events.reserve(resp.events_size());
      for (const auto& e : resp.events()) {
        Event ev;
        ev.type = e.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut;
        ev.kv = FromPb(e.kv());
        if (e.has_prev_kv()) ev.prev_kv = FromPb(e.prev_kv());
        next_revision_ = std::max(next_revision_, ev.kv.mod_revision + 1);
        out.events.push_back(std::move(ev));
      }
      return out;
    }
    grpc::Status status = Drop(/*ended=*/true);
    if (stop.stop_requested()) continue;  // reported at the top of the loop
    {
      std::lock_guard lock(mu_);
      if (closed_) continue;
    }
    if (!options_.resume) {
      return hx::Fail(Fault(status.ok() ? hx::Error(kClosed, "etcd watch: stream ended")
                                        : FromStatus("watch", status)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// KeepAlive implementation

hx::Result<int64_t> KeepAliveImpl::Round(Clock::time_point deadline) {
  grpc::ClientContext ctx;
  auto limit = std::clamp(deadline - Clock::now(), Clock::duration(std::chrono::seconds(1)),
                          Clock::duration(std::chrono::seconds(5)));
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  // A channel between reconnection attempts would fail the renewal at once: wait, within the
  // round's limit, for the connection etcd gives once it is back.
  ctx.set_wait_for_ready(true);
  auto ep = client_->StreamContext(&ctx, {});
  if (!ep) return hx::Fail(ep.error());
  {
    std::lock_guard lock(mu_);
    if (stopped_) return hx::Fail(kCanceled, "etcd keep-alive: canceled");
    active_ = &ctx;
  }
  auto stream = (*ep)->lease->LeaseKeepAlive(&ctx);
  pb::LeaseKeepAliveRequest req;
  req.set_id(lease_);
  pb::LeaseKeepAliveResponse resp;
  bool got = stream->Write(req) && stream->WritesDone() && stream->Read(&resp);
  if (got) {
    pb::LeaseKeepAliveResponse rest;
    while (stream->Read(&rest)) {
    }
  }
  grpc::Status status = stream->Finish();
  {
    std::lock_guard lock(mu_);
    active_ = nullptr;
  }
  if (got) return resp.ttl();
  client_->StreamFailed(*ep, status);
  if (status.ok()) return hx::Fail(kUnavailable, "etcd keep-alive: no answer");
  return hx::Fail(FromStatus("keep-alive", status));
}

void KeepAliveImpl::Run() {
  // Until the first answer tells the TTL, keep trying for a while.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  const std::string id = std::to_string(lease_);
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
    }
    auto ttl = Round(deadline);
    if (ttl && *ttl <= 0) {
      // A server that is shutting down answers renewals with a TTL of 0 for leases it still
      // holds (and keeps after its restart): the lease is lost only when etcd says it is gone.
      // Until then this counts as a renewal that failed.
      auto left = client_->TimeToLive(lease_, false, {});
      if (left && left->ttl <= 0) {
        Finish(hx::Error(kLeaseLost, "etcd lease " + id + " expired or revoked"));
        return;
      }
      ttl = hx::Fail(left ? hx::Error(kUnavailable, "etcd keep-alive: a TTL of 0 for a live lease")
                          : left.error());
    }
    if (ttl) {
      if (callbacks_.on_renew) callbacks_.on_renew(*ttl);
      auto now = Clock::now();
      deadline = now + std::chrono::seconds(*ttl);
      auto pause =
          std::max(std::chrono::milliseconds(*ttl * 1000 / 3), std::chrono::milliseconds(500));
      if (Sleep(now + pause)) break;
      continue;
    }
    if (Clock::now() >= deadline) {
      Finish(hx::wrap(hx::Error(kLeaseLost, ttl.error().message()),
                      "etcd lease " + id + " could not be renewed"));
      return;
    }
    if (Sleep(std::min(deadline, Clock::now() + std::chrono::milliseconds(500)))) break;
  }
  Finish(std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Construction

hx::Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const TlsOptions& tls) {
  const bool has_cert = !tls.cert_file.empty();
  const bool has_key = !tls.key_file.empty();
  if (has_cert != has_key) {
    return hx::Fail(kInvalidArgument,
                    has_cert ? "etcd TLS: a client certificate is set without its key"
                             : "etcd TLS: a client key is set without its certificate");
  }
  std::string roots, cert, key;
  if (!tls.ca_file.empty()) {
    auto r = ReadPem(tls.ca_file, "CA file", "CERTIFICATE");
    if (!r) return hx::Fail(r.error());
    roots = std::move(*r);
  }
  if (has_cert) {
    auto c = ReadPem(tls.cert_file, "client certificate", "CERTIFICATE");
    if (!c) return hx::Fail(c.error());
    auto k = ReadPem(tls.key_file, "client key", "PRIVATE KEY");
    if (!k) return hx::Fail(k.error());
    cert = std::move(*c);
    key = std::move(*k);
  }
  if (!tls.insecure_skip_verify) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = roots;
    o.pem_private_key = key;
    o.pem_cert_chain = cert;
    return grpc::SslCredentials(o);
  }
  // Verification switched off on purpose by the configuration.
  grpc::experimental::TlsChannelCredentialsOptions o;
  if (has_cert) {
    std::vector<grpc::experimental::IdentityKeyCertPair> pairs{{key, cert}};
    o.set_certificate_provider(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(pairs));
    o.watch_identity_key_cert_pairs();
  }
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(o);
}

}  // namespace

hx::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  if (options.endpoints.empty()) {
    return hx::Fail(kNoEndpoints, "etcdclient: no available endpoints");
  }
  std::vector<std::string> targets;
  bool any_https = false, any_http = false;
  for (const auto& e : options.endpoints) {
    std::string_view v = e;
    if (v.starts_with("https://")) {
      any_https = true;
      v.remove_prefix(8);
    } else if (v.starts_with("http://")) {
      any_http = true;
      v.remove_prefix(7);
    }
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v.empty()) return hx::Fail(kInvalidArgument, "etcd endpoint \"" + e + "\" has no address");
    targets.emplace_back(v);
  }
  if (any_https && any_http) {
    return hx::Fail(kInvalidArgument, "etcd endpoints mix http and https");
  }
  if (any_https && !options.tls) options.tls = TlsOptions{};
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  if (options.tls) {
    auto c = Credentials(*options.tls);
    if (!c) return hx::Fail(c.error());
    creds = *c;
    if (!options.tls->server_name.empty()) {
      args.SetSslTargetNameOverride(options.tls->server_name);
    }
  }
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  for (const auto& t : targets) {
    auto ep = std::make_unique<Endpoint>();
    ep->target = t;
    ep->channel = grpc::CreateCustomChannel(t, creds, args);
    ep->kv = pb::KV::NewStub(ep->channel);
    ep->lease = pb::Lease::NewStub(ep->channel);
    ep->watch = pb::Watch::NewStub(ep->channel);
    ep->auth = pb::Auth::NewStub(ep->channel);
    endpoints.push_back(std::move(ep));
  }
  return std::shared_ptr<Client>(
      std::make_shared<ClientImpl>(std::move(options), std::move(endpoints)));
}

}  // namespace hx::etcd
