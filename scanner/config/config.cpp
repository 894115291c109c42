#include "scanner/config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "pkg/compat/compat.h"
#include "pkg/duration/duration.h"
#include "scanner/config/value.h"

namespace hx::scanner::config {
namespace {

enum class Kind { kString, kInt, kDuration, kUint, kUint32, kBool, kList };

// The word the reference prints for a kind.
const char* KindWord(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int";
    case Kind::kDuration:
      return "int64";
    case Kind::kUint:
      return "uint";
    case Kind::kUint32:
      return "uint32";
    case Kind::kBool:
      return "bool";
    case Kind::kList:
      return "list";
  }
  return "";
}

struct Field {
  const char* key;     // YAML key path, one level per dot
  const char* member;  // last part of the member's name, for error texts
  const char* env;     // environment variable, or nullptr
  Kind kind;
  const char* def;   // default, or nullptr
  const char* desc;  // description in the reference
  void* (*ref)(Config&);
};

#define HX_FIELD(key, expr, member, env, kind, def, desc)                               \
  Field {                                                                               \
    key, member, env, Kind::kind, def, desc, [](Config& c) -> void* { return &c.expr; } \
  }

// The schema, in its order (the order in which environment values and defaults are applied).
const Field kFields[] = {
    HX_FIELD("__v", Version, "Version", "HX_NSS_CONFIG_VERSION", kString, "0.0.1", ""),
    HX_FIELD("identifier", Identifier, "Identifier", "HX_NSS_IDENTIFIER", kString, nullptr, ""),
    HX_FIELD("startup.max_wait", Startup.MaxWait, "MaxWait", "HX_NSS_STARTUP_MAX_WAIT", kDuration,
             "5m", ""),
    HX_FIELD("startup.min_nodes", Startup.MinNodes, "MinNodes", "HX_NSS_STARTUP_MIN_NODES", kInt,
             "1", ""),
    HX_FIELD("reassign.grace_period", Reassign.GracePeriod, "GracePeriod",
             "HX_NSS_REASSIGN_GRACE_PERIOD", kDuration, "45s", ""),
    HX_FIELD("lease.node_ttl", Lease.NodeTTL, "NodeTTL", "HX_NSS_LEASE_NODE_TTL", kDuration, "5s",
             ""),
    HX_FIELD("lease.election_ttl", Lease.ElectionTTL, "ElectionTTL", "HX_NSS_LEASE_ELECTION_TTL",
             kDuration, "10s", ""),
    HX_FIELD("lease.networker_claim_ttl", Lease.NetworkerClaimTTL, "NetworkerClaimTTL",
             "HX_NSS_LEASE_NETWORKER_CLAIM_TTL", kDuration, "10s", ""),
    HX_FIELD("report.host", Report.Host, "Host", "HX_NSS_REPORT_HOST", kString, nullptr, ""),
    HX_FIELD("report.port", Report.Port, "Port", "HX_NSS_REPORT_PORT", kString, "15015", ""),
    HX_FIELD("report.https.cert_file", Report.Https.CertFile, "CertFile",
             "HX_NSS_REPORT_HTTPS_CERT_FILE", kString, nullptr, ""),
    HX_FIELD("report.https.key_file", Report.Https.KeyFile, "KeyFile",
             "HX_NSS_REPORT_HTTPS_KEY_FILE", kString, nullptr, ""),
    HX_FIELD("report.window.size", Report.Window.Size, "Size", "HX_NSS_REPORT_WINDOW_SIZE",
             kDuration, "30m", ""),
    HX_FIELD("report.window.refresh_interval", Report.Window.RefreshInterval, "RefreshInterval",
             "HX_NSS_REPORT_WINDOW_REFRESH_INTERVAL", kDuration, "30s", ""),
    HX_FIELD("spawn_retry.delay", SpawnRetry.Delay, "Delay", "HX_NSS_SPAWN_RETRY_DELAY", kDuration,
             "10s", ""),
    HX_FIELD("spawn_retry.attempts", SpawnRetry.Attempts, "Attempts", "HX_NSS_SPAWN_RETRY_ATTEMPTS",
             kInt, "12", ""),
    HX_FIELD("watch_strategy", WatchStrategy, "WatchStrategy", "HX_NSS_WATCH_STRATEGY", kString,
             "adaptive", ""),
    HX_FIELD("adaptive_buffer_size", AdaptiveBufferSize, "AdaptiveBufferSize",
             "HX_NSS_ADAPTIVE_BUFFER_SIZE", kUint, "250000", ""),
    HX_FIELD("items_batch_size", ItemsBatchSize, "ItemsBatchSize", "HX_NSS_ITEMS_BATCH_SIZE", kInt,
             "1000", ""),
    HX_FIELD("delivery_retries", DeliveryRetries, "DeliveryRetries", "HX_NSS_DELIVERY_RETRIES",
             kInt, "12", ""),
    HX_FIELD("delivery_retry_interval", DeliveryRetryInterval, "DeliveryRetryInterval",
             "HX_NSS_DELIVERY_RETRY_INTERVAL", kDuration, "10s", ""),
    HX_FIELD("delivery_timeout", DeliveryTimeout, "DeliveryTimeout", "HX_NSS_DELIVERY_TIMEOUT",
             kDuration, "10s",
             "deadline of one delivery attempt; at most the delivery_retry_interval"),
    HX_FIELD("warmup", Warmup, "Warmup", "HX_NSS_WARMUP", kString, "mongo", "options: mongo,skip"),
    HX_FIELD("coordinator", Coordinator, "Coordinator", "HX_NSS_COORDINATOR", kString, "etcd",
             "options: etcd"),
    HX_FIELD("log.level", Log.Level, "Level", "HX_NSS_LOG_LEVEL", kString, "info", ""),
    HX_FIELD("log.stdout", Log.Stdout, "Stdout", "HX_NSS_LOG_STDOUT", kBool, "false", ""),
    HX_FIELD("log.path", Log.Path, "Path", "HX_NSS_LOG_PATH", kString, "logs", ""),
    HX_FIELD("log.filename", Log.Filename, "Filename", "HX_NSS_LOG_FILENAME", kString, "log.json",
             ""),
    HX_FIELD("notifier.queue", Notifier.Queue, "Queue", "HX_NSS_NOTIFIER_QUEUE", kString, "memory",
             "options: memory"),
    HX_FIELD("notifier.chan_buffer", Notifier.ChanBuffer, "ChanBuffer", "HX_NSS_NOTIFIER_BUFFER",
             kInt, "10000", ""),
    HX_FIELD("notifier.consumers.spawn", Notifier.Consumers.Spawn, "Spawn",
             "HX_NSS_NOTIFIER_CONSUMERS_SPAWN", kInt, "5", ""),
    HX_FIELD("notifier.consumers.buffer_size", Notifier.Consumers.BufferSize, "BufferSize",
             "HX_NSS_NOTIFIER_CONSUMERS_BUFFER", kInt, "2500", ""),
    HX_FIELD("workers.spawn", Workers.Spawn, "Spawn", "HX_NSS_WORKERS_SPAWN", kUint32, "150", ""),
    HX_FIELD("workers.catchup_spawn", Workers.CatchupSpawn, "CatchupSpawn",
             "HX_NSS_WORKERS_CATCHUP_SPAWN", kUint32, "100", ""),
    HX_FIELD("filter.capacity", Filter.Capacity, "Capacity", "HX_NSS_FILTER_CAPACITY", kInt,
             "64000000",
             "total expected items across all shards; drives the in-memory filter size"),
    HX_FIELD("max_threads", MaxThreads, "MaxThreads", "HX_NSS_MAX_THREADS", kInt, "2",
             "largest number of operating-system threads running the program's code at once; "
             "0 means all cores"),
    HX_FIELD("store", Store, "Store", "HX_NSS_STORE", kString, "disk", "options: memory,disk"),
    HX_FIELD("disk_db_dir", DiskDbDir, "DiskDbDir", "HX_NSS_DISK_DB_DIR", kString, "data", ""),
    HX_FIELD("networker.bin_path", Networker.BinPath, "BinPath", nullptr, kString, nullptr, ""),
    HX_FIELD("networker.config_path", Networker.ConfigPath, "ConfigPath", nullptr, kString, nullptr,
             ""),
    HX_FIELD("mongo.addr", Mongo.Addr, "Addr", "HX_NSS_MONGO_ADDR", kString, "127.0.0.1:27017", ""),
    HX_FIELD("mongo.username", Mongo.Username, "Username", "HX_NSS_MONGO_USERNAME", kString,
             nullptr, ""),
    HX_FIELD("mongo.password", Mongo.Password, "Password", "HX_NSS_MONGO_PASSWORD", kString,
             nullptr, ""),
    HX_FIELD("etcd.tls.insecure_skip_verify", Etcd.TLS.InsecureSkipVerify, "InsecureSkipVerify",
             "HX_NSS_ETCD_TLS_SKIP_VERIFY", kBool, "false", ""),
    HX_FIELD("etcd.tls.server_name", Etcd.TLS.ServerName, "ServerName",
             "HX_NSS_ETCD_TLS_SERVER_NAME", kString, nullptr, ""),
    HX_FIELD("etcd.tls.client_cert", Etcd.TLS.ClientCert, "ClientCert", "HX_NSS_ETCD_TLS_CERT_FILE",
             kString, nullptr, ""),
    HX_FIELD("etcd.tls.client_key", Etcd.TLS.ClientKey, "ClientKey", "HX_NSS_ETCD_TLS_CLIENT_KEY",
             kString, nullptr, ""),
    HX_FIELD("etcd.tls.ca_cert", Etcd.TLS.CaCert, "CaCert", "HX_NSS_ETCD_TLS_CA_CERT", kString,
             nullptr, ""),
    HX_FIELD("etcd.username", Etcd.Username, "Username", "HX_NSS_ETCD_USERNAME", kString, nullptr,
             ""),
    HX_FIELD("etcd.password", Etcd.Password, "Password", "HX_NSS_ETCD_PASSWORD", kString, nullptr,
             ""),
    HX_FIELD("etcd.endpoints", Etcd.Endpoints, "Endpoints", "HX_NSS_ETCD_ENDPOINTS", kList,
             "127.0.0.1:2379", "comma separated etcd endpoints"),
};

#undef HX_FIELD

bool IsZero(const Field& f, Config& c) {
  void* p = f.ref(c);
  switch (f.kind) {
    case Kind::kString:
      return static_cast<std::string*>(p)->empty();
    case Kind::kInt:
      return *static_cast<int64_t*>(p) == 0;
    case Kind::kDuration:
      return static_cast<nanoseconds*>(p)->count() == 0;
    case Kind::kUint:
      return *static_cast<uint64_t*>(p) == 0;
    case Kind::kUint32:
      return *static_cast<uint32_t*>(p) == 0;
    case Kind::kBool:
      return !*static_cast<bool*>(p);
    case Kind::kList:
      return static_cast<std::vector<std::string>*>(p)->empty();
  }
  return true;
}

// Stores a parsed value into the member at `p` of type T, or passes the parse error on.
template <class T, class R>
Status Store(void* p, const R& v) {
  if (!v) return Fail(v.error());
  *static_cast<T*>(p) = static_cast<T>(*v);
  return {};
}

// Sets the member from an environment value or a default.
Status SetFromText(const Field& f, Config& c, std::string_view text) {
  void* p = f.ref(c);
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(p) = std::string(text);
      return {};
    case Kind::kInt:
      return Store<int64_t>(p, ParseInt(text));
    case Kind::kDuration:
      return Store<nanoseconds>(p, ParseDuration(text));
    case Kind::kUint:
      return Store<uint64_t>(p, ParseUint(text));
    case Kind::kUint32:
      return Store<uint32_t>(p, ParseUint(text, 32));
    case Kind::kBool:
      return Store<bool>(p, ParseBool(text));
    case Kind::kList: {
      auto& list = *static_cast<std::vector<std::string>*>(p);
      list.clear();
      bool blank = std::all_of(text.begin(), text.end(), [](char ch) {
        return std::isspace(static_cast<unsigned char>(ch));
      });
      if (blank) return {};
      size_t start = 0;
      for (;;) {
        size_t comma = text.find(',', start);
        list.emplace_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return {};
    }
  }
  return {};
}

// ---- YAML ----

std::unexpected<Error> DecodeError(const YAML::Node& node, const Field& f, std::string_view why) {
  std::string text = "line " + std::to_string(node.Mark().line + 1) + ": cannot decode ";
  if (node.IsScalar()) {
    text += "`" + node.Scalar() + "`";
  } else {
    text += node.IsSequence() ? "a sequence" : "a mapping";
  }
  text += " into " + std::string(f.key);
  if (!why.empty()) text += ": " + std::string(why);
  return Fail(kInvalidArgument, std::move(text));
}

// Plain (unquoted, untagged) scalars are the ones YAML resolves to numbers and booleans.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// An integer as YAML writes it: optional sign, 0x/0o/0b prefixes, underscores anywhere; a float
// with an integral value is taken too.
std::optional<Result<int64_t>> YamlInt(const std::string& text) {
  std::string plain;
  for (char ch : text)
    if (ch != '_') plain += ch;
  if (plain.empty()) return std::nullopt;
  if (auto v = ParseInt(plain); v)
    return v;
  else if (v.error().message().ends_with("value out of range"))
    return v;
  double d = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), d);
  if (ec == std::errc() && end == plain.data() + plain.size() && std::isfinite(d)) {
    if (d != std::floor(d) || std::fabs(d) >= 9.2233720368547758e18)
      return Fail(kInvalidArgument, "not an integer");
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bool LooksNumeric(const YAML::Node& node) {
  if (!IsPlain(node)) return false;
  const std::string& s = node.Scalar();
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".Inf" || s == ".NaN")
    return true;
  auto v = YamlInt(s);
  if (v) return true;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && end == s.data() + s.size();
}

bool YamlBool(const std::string& s, bool& out) {
  static const char* kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                "Yes",  "YES",  "on",   "On", "ON"};
  static const char* kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                 "No",    "NO",    "off",   "Off", "OFF"};
  for (const char* t : kTrue)
    if (s == t) return out = true, true;
  for (const char* t : kFalse)
    if (s == t) return out = false, true;
  return false;
}

Status DecodeField(const Field& f, const YAML::Node& node, Config& c) {
  if (node.IsNull()) return {};  // `key:`, `key: ~` and `key: null` leave the zero value
  void* p = f.ref(c);
  if (f.kind == Kind::kList) {
    if (!node.IsSequence()) return DecodeError(node, f, "a list is expected");
    auto& list = *static_cast<std::vector<std::string>*>(p);
    list.clear();
    for (const auto& item : node) {
      if (item.IsNull()) {
        list.emplace_back();
      } else if (item.IsScalar()) {
        list.push_back(item.Scalar());
      } else {
        return DecodeError(item, f, "a list of texts is expected");
      }
    }
    return {};
  }
  if (!node.IsScalar()) return DecodeError(node, f, "a single value is expected");
  const std::string& s = node.Scalar();
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(p) = s;
      return {};
    case Kind::kDuration: {
      if (LooksNumeric(node)) return DecodeError(node, f, "a duration needs a unit");
      bool b = false;
      if (IsPlain(node) && YamlBool(s, b)) return DecodeError(node, f, "not a duration");
      auto v = ParseDuration(s);
      if (!v) return DecodeError(node, f, v.error().message());
      *static_cast<nanoseconds*>(p) = *v;
      return {};
    }
    case Kind::kBool: {
      bool b = false;
      if (!IsPlain(node) || !YamlBool(s, b)) return DecodeError(node, f, "not a boolean");
      *static_cast<bool*>(p) = b;
      return {};
    }
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kUint32: {
      std::optional<Result<int64_t>> v;
      if (IsPlain(node)) v = YamlInt(s);
      if (!v) return DecodeError(node, f, "not an integer");
      if (f.kind == Kind::kInt) {
        if (!*v) return DecodeError(node, f, v->error().message());
        *static_cast<int64_t*>(p) = **v;
        return {};
      }
      // Unsigned: the whole unsigned 64-bit range, then the member's own width.
      std::string plain;
      for (char ch : s)
        if (ch != '_') plain += ch;
      uint64_t u = 0;
      if (*v) {
        if (**v < 0) return DecodeError(node, f, "value out of range");
        u = static_cast<uint64_t>(**v);
      } else {
        auto w = ParseUint(plain.starts_with('+') ? plain.substr(1) : plain);
        if (!w) return DecodeError(node, f, v->error().message());
        u = *w;
      }
      if (f.kind == Kind::kUint32) {
        if (u > UINT32_MAX) return DecodeError(node, f, "value out of range");
        *static_cast<uint32_t*>(p) = static_cast<uint32_t>(u);
      } else {
        *static_cast<uint64_t*>(p) = u;
      }
      return {};
    }
    case Kind::kList:
      break;
  }
  return {};
}

Status Decode(const YAML::Node& doc, Config& c) {
  if (doc.IsNull()) return {};
  if (!doc.IsMap())
    return Fail(kInvalidArgument, "line " + std::to_string(doc.Mark().line + 1) +
                                      ": cannot decode the document: a mapping is expected");
  for (const Field& f : kFields) {
    // Node's assignment writes through to the document; reset() moves the handle instead.
    YAML::Node node;
    node.reset(doc);
    std::string_view key = f.key;
    std::string parent;  // the key path of `node`
    bool found = true;
    for (;;) {
      size_t dot = key.find('.');
      std::string part(key.substr(0, dot));
      if (node.IsNull()) {
        found = false;
        break;
      }
      if (!node.IsMap())
        return Fail(kInvalidArgument,
                    "line " + std::to_string(node.Mark().line + 1) + ": cannot decode " +
                        (node.IsSequence() ? "a sequence" : "`" + node.Scalar() + "`") + " into " +
                        parent + ": a mapping is expected");
      const YAML::Node& lookup = node;
      YAML::Node next = lookup[part];
      if (!next) {
        found = false;
        break;
      }
      node.reset(next);
      parent += parent.empty() ? part : "." + part;
      if (dot == std::string_view::npos) break;
      key.remove_prefix(dot + 1);
    }
    if (!found) continue;
    if (auto st = DecodeField(f, node, c); !st) return st;
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = compat::OpenFile(path, O_RDONLY | compat::kOpenPrivate);
  if (fd < 0) return Fail(FromErrno(errno, "open " + path));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(FromErrno(err, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < base) return "";
  std::string ext = path.substr(dot);
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// The MongoDB client takes connection strings only: "host:port" gets the standard scheme.
void CompleteMongoAddr(std::string& addr) {
  if (!addr.empty() && addr.find("://") == std::string::npos) addr = "mongodb://" + addr;
}

}  // namespace

Result<Config> Parse(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  std::string ext = Extension(path);
  if (ext != ".yaml" && ext != ".yml")
    return Fail(kInvalidArgument, "file format '" + ext + "' doesn't supported by the parser");

  Config c;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(*data);
    if (docs.empty()) return Fail(kInvalidArgument, "config file parsing error: EOF");
    if (auto st = Decode(docs.front(), c); !st)
      return Fail(hx::wrap(st.error(), "config file parsing error"));
  } catch (const YAML::Exception& e) {
    return Fail(kInvalidArgument, "config file parsing error: line " +
                                      std::to_string(e.mark.line + 1) + ", column " +
                                      std::to_string(e.mark.column + 1) + ": " + e.msg);
  }

  for (const Field& f : kFields) {
    if (f.env == nullptr) continue;
    Status st;
    if (auto value = compat::GetEnv(f.env)) {
      st = SetFromText(f, c, *value);
    } else if (f.def != nullptr && IsZero(f, c)) {
      st = SetFromText(f, c, f.def);
    }
    if (!st)
      return Fail(hx::wrap(st.error(), std::string("parsing field ") + f.member + " env " + f.env));
  }
  CompleteMongoAddr(c.Mongo.Addr);
  return c;
}

Result<std::string> Reference() {
  std::vector<const Field*> fields;
  for (const Field& f : kFields)
    if (f.env != nullptr) fields.push_back(&f);
  std::sort(fields.begin(), fields.end(),
            [](const Field* a, const Field* b) { return std::string_view(a->env) < b->env; });
  std::string out = "Environment variables:";
  for (const Field* f : fields) {
    out += "\n  ";
    out += f->env;
    out += ' ';
    out += KindWord(f->kind);
    out += "\n    \t";
    out += f->desc;
    if (f->def != nullptr) {
      out += " (default \"";
      out += f->def;
      out += "\")";
    }
  }
  return out;
}

}  // namespace hx::scanner::config
