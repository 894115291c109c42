#include "messenger/pkg/config/config.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/compat/compat.h"

namespace hx::messenger::config {
namespace {

// Reads node[key] into `out` when present; a value of the wrong type throws YAML's conversion
// error, which New() turns into the decode error.
template <class T>
void Read(const YAML::Node& node, const char* key, T& out) {
  if (!node || !node.IsMap()) return;
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return;
  out = v.as<T>();
}

void ReadAuth(const YAML::Node& node, AuthConfig& auth) {
  if (!node || !node.IsMap()) return;
  Read(node, "token", auth.token);
  YAML::Node list = node["ip_allowlist"];
  if (list && !list.IsNull()) {
    auth.ip_allowlist = std::map<std::string, bool>{};
    if (!list.IsMap()) throw YAML::TypedBadConversion<std::map<std::string, bool>>(list.Mark());
    for (const auto& kv : list) (*auth.ip_allowlist)[kv.first.as<std::string>()] = kv.second.as<bool>();
  } else if (list && list.IsNull()) {
    auth.ip_allowlist = std::map<std::string, bool>{};
  }
}

template <class T>
void Default(T& v, T def) {
  if (v == T{}) v = def;
}

}  // namespace

void ApplyDefaults(Config& c) {
  unsigned cpus = std::thread::hardware_concurrency();
  Default(c.max_workers, static_cast<uint32_t>(3 * (cpus == 0 ? 1 : cpus)));
  Default(c.orchestrator, std::string("none"));
  Default(c.storage.heartbeat.ttl, int64_t{15});
  Default(c.storage.reader.model, std::string("mongodb"));
  Default(c.storage.reader.timeout, int64_t{5});
  Default(c.storage.reader.network.ttl, int64_t{60});
  Default(c.storage.writer.model, std::string("mongodb"));
  Default(c.storage.writer.timeout, int64_t{5});
  Default(c.storage.writer.max_retry, int64_t{5});
  Default(c.storage.writer.retry_interval, int64_t{15});
  Default(c.storage.writer.chunk_size, int64_t{1000});
}

void ApplyMemcacheDefaults(Config& c) {
  Default(c.services.memcache.max_parallel_op, int64_t{10});
  Default(c.services.memcache.max_idle_conns, int64_t{10});
  Default(c.services.memcache.op_timeout, int64_t{15});
}

hx::Result<Config> New(const std::string& path) {
  std::ifstream in(hx::compat::Utf8Path(path));
  if (!in) return hx::Fail(hx::FromErrno(errno, "open " + path));
  std::stringstream text;
  text << in.rdbuf();
  Config c;
  try {
    YAML::Node root = YAML::Load(text.str());
    if (!root || root.IsNull()) return hx::Fail(hx::kInvalidArgument, "EOF");
    if (!root.IsMap()) {
      return hx::Fail(hx::kInvalidArgument, "yaml: configuration must be a mapping");
    }
    Read(root, "max_workers", c.max_workers);
    Read(root, "data_path", c.data_path);
    if (auto log = root["log"]) {
      Read(log, "level", c.log.level);
      Read(log, "stdout", c.log.stdout_);
      Read(log, "path", c.log.path);
      Read(log, "filename", c.log.filename);
    }
    if (auto server = root["server"]) {
      if (auto g = server["grpc"]) {
        Read(g, "addr", c.server.grpc.addr);
        ReadAuth(g["auth"], c.server.grpc.auth);
      }
      if (auto h = server["http"]) {
        Read(h, "addr", c.server.http.addr);
        Read(h, "threshold", c.server.http.threshold);
        ReadAuth(h["auth"], c.server.http.auth);
      }
      if (auto cert = server["cert"]) {
        Read(cert, "cert_file", c.server.cert.cert_file);
        Read(cert, "key_file", c.server.cert.key_file);
      }
    }
    Read(root, "orchestrator", c.orchestrator);
    if (auto s = root["services"]) {
      if (auto m = s["memcache"]) {
        Read(m, "servers", c.services.memcache.servers);
        Read(m, "max_parallel_op", c.services.memcache.max_parallel_op);
        Read(m, "max_idle_conns", c.services.memcache.max_idle_conns);
        Read(m, "op_timeout", c.services.memcache.op_timeout);
      }
      if (auto m = s["mongodb"]) {
        Read(m, "addr", c.services.mongodb.addr);
        Read(m, "username", c.services.mongodb.username);
        Read(m, "password", c.services.mongodb.password);
      }
      if (auto z = s["zookeeper"]) Read(z, "addr", c.services.zookeeper.addr);
      if (auto e = s["etcd"]) {
        Read(e, "endpoints", c.services.etcd.endpoints);
        Read(e, "username", c.services.etcd.username);
        Read(e, "password", c.services.etcd.password);
        if (auto t = e["tls"]) {
          Read(t, "client_cert", c.services.etcd.tls.client_cert);
          Read(t, "client_key", c.services.etcd.tls.client_key);
          Read(t, "ca_cert", c.services.etcd.tls.ca_cert);
          Read(t, "insecure_skip_verify", c.services.etcd.tls.insecure_skip_verify);
          Read(t, "server_name", c.services.etcd.tls.server_name);
        }
      }
    }
    if (auto st = root["storage"]) {
      if (auto hb = st["heartbeat"]) Read(hb, "ttl", c.storage.heartbeat.ttl);
      if (auto r = st["reader"]) {
        Read(r, "model", c.storage.reader.model);
        Read(r, "timeout", c.storage.reader.timeout);
        if (auto n = r["network"]) Read(n, "ttl", c.storage.reader.network.ttl);
      }
      if (auto w = st["writer"]) {
        Read(w, "model", c.storage.writer.model);
        Read(w, "timeout", c.storage.writer.timeout);
        Read(w, "max_retry", c.storage.writer.max_retry);
        Read(w, "retry_interval", c.storage.writer.retry_interval);
        Read(w, "chunk_size", c.storage.writer.chunk_size);
      }
    }
  } catch (const YAML::Exception& e) {
    return hx::Fail(hx::kInvalidArgument, "yaml: " + e.msg + " (line " +
                                              std::to_string(e.mark.line + 1) + ")");
  }
  const struct {
    const char* key;
    int64_t value;
  } kNonNegative[] = {
      {"storage.heartbeat.ttl", c.storage.heartbeat.ttl},
      {"storage.reader.network.ttl", c.storage.reader.network.ttl},
      {"storage.writer.chunk_size", c.storage.writer.chunk_size},
      {"storage.reader.timeout", c.storage.reader.timeout},
      {"storage.writer.timeout", c.storage.writer.timeout},
      {"storage.writer.max_retry", c.storage.writer.max_retry},
      {"storage.writer.retry_interval", c.storage.writer.retry_interval},
      {"server.http.threshold", c.server.http.threshold},
  };
  for (const auto& k : kNonNegative) {
    if (k.value < 0) {
      return hx::Fail(hx::kInvalidArgument,
                      std::string(k.key) + " must not be negative: " + std::to_string(k.value));
    }
  }
  ApplyDefaults(c);
  return c;
}

}  // namespace hx::messenger::config
