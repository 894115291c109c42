// pkg/etcd/client.h: a client of the etcd v3 API (key-value store, transactions, leases and
// watches) over gRPC.
//
// A Client is made once per process and shared (std::shared_ptr): every operation may be called
// from any thread at the same time. Each operation takes an optional std::stop_token as its last
// argument; a stop request cancels the call in flight and the operation returns kCanceled.
// Errors are hx::Error values: kUnavailable (no endpoint answers), kTimeout, kCanceled,
// kNotFound (for example an unknown lease), kPermissionDenied (authentication or rights),
// kCompacted (a revision older than the store's compaction), kInvalidArgument (bad options),
// others kUnknown; the text is "etcd <operation>: <server's text>".
//
// Endpoints are tried in order: a call that finds its endpoint unavailable moves on to the next
// one. With a user name the client logs in (Authenticate) on first use, sends the token in the
// "token" metadata of every call and logs in again when the server reports the token invalid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::etcd {

// The revision asked for is older than the store's compaction. A watch reports it with the
// compact revision (Watch::CompactRevision()); reads report it as it is.
inline const std::error_code kCompacted = hx::Sentinel("required revision has been compacted");
// A kept-alive lease ended: it expired, was revoked, or could not be renewed within its TTL.
inline const std::error_code kLeaseLost = hx::Sentinel("lease expired or revoked");
// The client was given no endpoint.
inline const std::error_code kNoEndpoints = hx::Sentinel("no available endpoints");

struct KeyValue {
  std::string key{};
  std::string value{};
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
  bool operator==(const KeyValue&) const = default;
};

// TLS towards etcd. The server's certificate is always verified against `ca_file` (or the
// system's trusted roots when empty) unless `insecure_skip_verify` is set.
struct TlsOptions {
  std::string ca_file{};    // PEM file of trusted roots; empty: the system's roots
  std::string cert_file{};  // client certificate (PEM); set together with key_file
  std::string key_file{};   // client private key (PEM)
  std::string
      server_name{};  // name expected in the server's certificate; empty: the endpoint's host
  bool insecure_skip_verify = false;
};

struct ClientOptions {
  // "host:port", "http://host:port" or "https://host:port" (https turns TLS on).
  std::vector<std::string> endpoints{};
  std::string username{};  // empty: no authentication
  std::string password{};  // never logged nor shown in errors
  std::optional<TlsOptions> tls{};
  // Limit of one unary call (not of watches and campaigns); zero: none.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

enum class SortOrder { kNone, kAscend, kDescend };
enum class SortTarget { kKey, kVersion, kCreateRevision, kModRevision, kValue };

// Key ranges (GetOptions, DeleteOptions, WatchOptions): one key; with `prefix`, every key that
// starts with the key; with `range_end`, the keys in [key, range_end).
struct GetOptions {
  bool prefix = false;
  std::string range_end{};
  int64_t limit = 0;     // 0: no limit
  int64_t revision = 0;  // 0: the newest
  bool keys_only = false;
  bool count_only = false;
  SortOrder sort_order = SortOrder::kNone;
  SortTarget sort_target = SortTarget::kKey;
  int64_t min_create_revision = 0;
  int64_t max_create_revision = 0;
  int64_t min_mod_revision = 0;
  int64_t max_mod_revision = 0;
};
struct GetResult {
  int64_t revision = 0;  // the store's revision when the read was served
  std::vector<KeyValue> kvs{};
  bool more = false;
  int64_t count = 0;
};

struct PutOptions {
  int64_t lease = 0;  // 0: no lease
  bool prev_kv = false;
};
struct PutResult {
  int64_t revision = 0;
  std::optional<KeyValue> prev_kv{};
};

struct DeleteOptions {
  bool prefix = false;
  std::string range_end{};
  bool prev_kv = false;
};
struct DeleteResult {
  int64_t revision = 0;
  int64_t deleted = 0;
  std::vector<KeyValue> prev_kvs{};
};

enum class Cmp { kEqual, kGreater, kLess, kNotEqual };

// One condition of a transaction.
struct Compare {
  enum class Target { kVersion, kCreateRevision, kModRevision, kValue, kLease };
  Target target = Target::kVersion;
  Cmp cmp = Cmp::kEqual;
  std::string key{};
  int64_t number = 0;   // version, revision or lease
  std::string value{};  // for kValue

  static Compare Version(std::string key, Cmp cmp, int64_t version);
  static Compare CreateRevision(std::string key, Cmp cmp, int64_t revision);
  static Compare ModRevision(std::string key, Cmp cmp, int64_t revision);
  static Compare Value(std::string key, Cmp cmp, std::string value);
  static Compare Lease(std::string key, Cmp cmp, int64_t lease);
};

// One operation of a transaction.
struct Op {
  enum class Kind { kGet, kPut, kDelete };
  Kind kind = Kind::kGet;
  std::string key{};
  std::string value{};
  GetOptions get{};
  PutOptions put{};
  DeleteOptions del{};

  static Op Get(std::string key, GetOptions options = {});
  static Op Put(std::string key, std::string value, PutOptions options = {});
  static Op Delete(std::string key, DeleteOptions options = {});
};
struct OpResult {
  Op::Kind kind = Op::Kind::kGet;
  GetResult get{};
  PutResult put{};
  DeleteResult del{};
};
struct TxnResult {
  int64_t revision = 0;
  bool succeeded = false;  // the conditions held: the `then` operations ran
  std::vector<OpResult> results{};
};

struct LeaseGrant {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds, as granted
};
struct LeaseTimeToLive {
  int64_t id = 0;
  int64_t ttl = 0;  // remaining seconds; -1 when the lease expired or does not exist
  int64_t granted_ttl = 0;
  std::vector<std::string> keys{};
};

struct WatchOptions {
  bool prefix = false;
  std::string range_end{};
  int64_t start_revision = 0;  // 0: from now on
  bool prev_kv = false;        // deliver each event's previous key-value
  bool no_put = false;         // leave puts out
  bool no_delete = false;      // leave deletions out
  // After a broken connection, open the watch again from the revision after the last one
  // delivered (waiting while etcd cannot be reached) instead of failing.
  bool resume = true;
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv{};  // for a deletion: the key and the deletion's revision
  std::optional<KeyValue> prev_kv{};
  // A put of a key that did not exist (not an update).
  bool IsCreate() const { return type == Type::kPut && kv.create_revision == kv.mod_revision; }
};
struct WatchResponse {
  int64_t revision = 0;  // the store's revision when the answer was sent
  std::vector<Event> events{};
};

// A running watch. One consumer calls Next(); Close() may be called from any thread.
class Watch {
 public:
  virtual ~Watch() = default;
  // The next answer, in revision order (answers without events may come, for example progress
  // notes). Errors: kCompacted when the start revision was compacted (see CompactRevision()),
  // kCanceled when `stop` was requested (the watch is then closed), kClosed after Close() or
  // when the server ended the watch, or the connection's error when resume is off.
  virtual hx::Result<WatchResponse> Next(std::stop_token stop = {}) = 0;
  // The compact revision reported with kCompacted; 0 before.
  virtual int64_t CompactRevision() const = 0;
  // Ends the watch; a Next() in progress returns kClosed.
  virtual void Close() = 0;
};

// A lease kept alive in the background. Destroying it (or Stop()) ends the renewals; the lease
// itself is not revoked and runs out after its TTL.
class KeepAlive {
 public:
  virtual ~KeepAlive() = default;
  // Blocks until the keep-alive ends: kLeaseLost when the lease expired, was revoked or could
  // not be renewed within its TTL; kCanceled when `stop` was requested or Stop() was called.
  virtual hx::Status Wait(std::stop_token stop = {}) = 0;
  // True while renewals go on.
  virtual bool Alive() const = 0;
  virtual void Stop() = 0;
};

struct KeepAliveCallbacks {
  // Each renewal, with the TTL etcd reports (seconds). Called on the keep-alive's thread.
  std::function<void(int64_t ttl)> on_renew{};
  // Once, when the keep-alive ends by itself (kLeaseLost); not after Stop().
  std::function<void(const hx::Error&)> on_lost{};
};

class Client {
 public:
  // Checks the options and builds the client; it connects on first use. Errors:
  // kNoEndpoints, kInvalidArgument (a half-made TLS setting, mixed schemes, unreadable files).
  static hx::Result<std::shared_ptr<Client>> New(ClientOptions options);
  virtual ~Client() = default;

  virtual hx::Result<GetResult> Get(std::string_view key, const GetOptions& options = {},
                                    std::stop_token stop = {}) = 0;
  virtual hx::Result<PutResult> Put(std::string_view key, std::string_view value,
                                    const PutOptions& options = {}, std::stop_token stop = {}) = 0;
  virtual hx::Result<DeleteResult> Delete(std::string_view key, const DeleteOptions& options = {},
                                          std::stop_token stop = {}) = 0;
  virtual hx::Result<TxnResult> Txn(const std::vector<Compare>& compare,
                                    const std::vector<Op>& then,
                                    const std::vector<Op>& otherwise = {},
                                    std::stop_token stop = {}) = 0;
  // Compacts the history up to `revision` (physical: waits until it is removed from disk).
  virtual hx::Status Compact(int64_t revision, bool physical = true, std::stop_token stop = {}) = 0;

  virtual hx::Result<LeaseGrant> Grant(int64_t ttl_seconds, std::stop_token stop = {}) = 0;
  // Revokes a lease; its keys are deleted. kNotFound when the lease does not exist.
  virtual hx::Status Revoke(int64_t lease, std::stop_token stop = {}) = 0;
  virtual hx::Result<LeaseTimeToLive> TimeToLive(int64_t lease, bool keys = false,
                                                 std::stop_token stop = {}) = 0;
  // Renews `lease` in the background until it is lost or the returned object is stopped.
  virtual hx::Result<std::unique_ptr<KeepAlive>> KeepAliveLease(
      int64_t lease, KeepAliveCallbacks callbacks = {}) = 0;

  // Opens a watch; returns once etcd has created it. kCompacted when the start revision is
  // older than the compaction.
  virtual hx::Result<std::unique_ptr<Watch>> WatchKeys(std::string_view key,
                                                       const WatchOptions& options = {},
                                                       std::stop_token stop = {}) = 0;
};

// The end of the range that holds every key starting with `prefix` ("\0" for an empty prefix:
// every key).
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace hx::etcd
