// messenger/pkg/config/config.h: the messenger's YAML configuration.
//
// A key whose value is zero or empty after reading takes its built-in default (so an explicit 0
// or empty text does too). The memcached defaults are applied by the HTTP API when it starts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::messenger::config {

struct AuthConfig {
  std::string token;
  // Absent and present-but-empty differ: an empty list admits nobody.
  std::optional<std::map<std::string, bool>> ip_allowlist;
};

struct Config {
  uint32_t max_workers = 0;
  std::string data_path;
  struct {
    std::string level;
    bool stdout_ = false;
    std::string path;
    std::string filename;
  } log;
  struct {
    struct {
      std::string addr;
      AuthConfig auth;
    } grpc;
    struct {
      std::string addr;
      int64_t threshold = 0;
      AuthConfig auth;
    } http;
    struct {
      std::string cert_file;
      std::string key_file;
    } cert;
  } server;
  std::string orchestrator;
  struct {
    struct {
      std::vector<std::string> servers;
      int64_t max_parallel_op = 0;
      int64_t max_idle_conns = 0;
      int64_t op_timeout = 0;  // seconds
    } memcache;
    struct {
      std::string addr;
      std::string username;
      std::string password;
    } mongodb;
    struct {
      std::vector<std::string> addr;
    } zookeeper;
    struct {
      std::vector<std::string> endpoints;
      std::string username;
      std::string password;
      struct {
        std::string client_cert;
        std::string client_key;
        std::string ca_cert;
        bool insecure_skip_verify = false;
        std::string server_name;
      } tls;
    } etcd;
  } services;
  struct {
    struct {
      int64_t ttl = 0;  // seconds
    } heartbeat;
    struct {
      std::string model;
      int64_t timeout = 0;  // seconds
      struct {
        int64_t ttl = 0;  // seconds
      } network;
    } reader;
    struct {
      std::string model;
      int64_t timeout = 0;  // seconds
      int64_t max_retry = 0;
      int64_t retry_interval = 0;  // seconds
      int64_t chunk_size = 0;
    } writer;
  } storage;
};

// Reads one YAML document from `path` and applies the defaults. Errors: the open error, the
// decode error (an empty file is an error), a negative count or interval.
hx::Result<Config> New(const std::string& path);

// Fills the defaults of every key but the memcached ones into `c`.
void ApplyDefaults(Config& c);
// Fills the memcached defaults (applied when the HTTP API starts).
void ApplyMemcacheDefaults(Config& c);

}  // namespace hx::messenger::config
