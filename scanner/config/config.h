// scanner/config/config.h: the configuration of networker and maestro.
//
// Parse(path) reads the YAML file, then completes it from the HX_NSS_ environment variables and
// built-in defaults, key by key in the order of the schema:
//   - a variable that is present, even empty, replaces the file's value;
//   - otherwise a member that is still zero gets its default (so a zero in the file counts as
//     absent; only the variable can set 0 where the default is not 0).
// networker.bin_path and networker.config_path have neither variable nor default.
//
// Value syntax. Durations need units ("10s", "1m30s", "250ms"; a lone "0" only from the
// environment); a bare number for a duration in the file is an error. Environment integers take
// an optional sign, the prefixes 0x, 0o, 0 (octal) and 0b, and underscores between digits;
// booleans 1 t T TRUE true True 0 f F FALSE false False; lists (etcd.endpoints) are split at every
// comma without trimming, and a value that is empty or only blanks gives an empty list.
//
// Errors (the record is never half-loaded):
//   the system's error for the path when the file cannot be read;
//   "file format '<ext>' doesn't supported by the parser" for an extension other than .yaml/.yml
//     (lower-cased, with its dot; empty when the file name has none);
//   "config file parsing error: <reason>" when the YAML cannot be decoded ("EOF" for a file
//     without any document);
//   "parsing field <Member> env <VARIABLE>: <reason>" for an environment value or default that
//     does not parse.
//
// mongo.addr: a value without a scheme ("host:port", as the documented default) is completed
// with "mongodb://", since the MongoDB client takes only connection strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/log/init.h"

namespace hx::scanner::config {

using std::chrono::nanoseconds;

struct StartupConfig {
  nanoseconds MaxWait{};
  int64_t MinNodes = 0;
};
struct ReassignConfig {
  nanoseconds GracePeriod{};
};
struct LeaseConfig {
  nanoseconds NodeTTL{};
  nanoseconds ElectionTTL{};
  nanoseconds NetworkerClaimTTL{};
};
struct HttpsConfig {
  std::string CertFile;
  std::string KeyFile;
};
struct WindowConfig {
  nanoseconds Size{};
  nanoseconds RefreshInterval{};
};
struct ReportConfig {
  std::string Host;
  std::string Port;
  HttpsConfig Https;
  WindowConfig Window;
};
struct SpawnRetryConfig {
  nanoseconds Delay{};
  int64_t Attempts = 0;
};
// Level, Stdout, Path and Filename: the logger's own settings record.
using LogConfig = hx::log::Config;
struct ConsumersConfig {
  int64_t Spawn = 0;
  int64_t BufferSize = 0;
};
struct NotifierConfig {
  std::string Queue;
  int64_t ChanBuffer = 0;
  ConsumersConfig Consumers;
};
struct WorkersConfig {
  uint32_t Spawn = 0;
  uint32_t CatchupSpawn = 0;
};
struct FilterConfig {
  int64_t Capacity = 0;
};
struct NetworkerConfig {
  std::string BinPath;
  std::string ConfigPath;
};
struct MongoConfig {
  std::string Addr;
  std::string Username;
  std::string Password;
};
struct EtcdTLSConfig {
  bool InsecureSkipVerify = false;
  std::string ServerName;
  std::string ClientCert;
  std::string ClientKey;
  std::string CaCert;
};
struct EtcdConfig {
  EtcdTLSConfig TLS;
  std::string Username;
  std::string Password;
  std::vector<std::string> Endpoints;
};

// Members in the order of the schema; the YAML key of each is in config.cpp's table.
struct Config {
  std::string Version;                  // __v
  std::string Identifier;               // identifier
  StartupConfig Startup;                // startup.*
  ReassignConfig Reassign;              // reassign.*
  LeaseConfig Lease;                    // lease.*
  ReportConfig Report;                  // report.*
  SpawnRetryConfig SpawnRetry;          // spawn_retry.*
  std::string WatchStrategy;            // watch_strategy
  uint64_t AdaptiveBufferSize = 0;      // adaptive_buffer_size
  int64_t ItemsBatchSize = 0;           // items_batch_size
  int64_t DeliveryRetries = 0;          // delivery_retries
  nanoseconds DeliveryRetryInterval{};  // delivery_retry_interval
  nanoseconds DeliveryTimeout{};        // delivery_timeout
  std::string Warmup;                   // warmup
  std::string Coordinator;              // coordinator
  LogConfig Log;                        // log.*
  NotifierConfig Notifier;              // notifier.*
  WorkersConfig Workers;                // workers.*
  FilterConfig Filter;                  // filter.*
  int64_t MaxThreads = 0;               // max_threads
  std::string Store;                    // store
  std::string DiskDbDir;                // disk_db_dir
  NetworkerConfig Networker;            // networker.*
  MongoConfig Mongo;                    // mongo.*
  EtcdConfig Etcd;                      // etcd.*
};

// Loads the configuration file at `path` as described above.
Result<Config> Parse(const std::string& path);

// The configuration reference that `config-ref` prints (followed by a line end): the header
// "Environment variables:" and, for each variable in byte order of the names, the lines
// "\n  <VARIABLE> <kind>" and "\n    \t<description>[ (default \"<default>\")]".
Result<std::string> Reference();

}  // namespace hx::scanner::config
