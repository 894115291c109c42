// scanner/bridge/etcd_client.h: the etcd client of the scanner programs, built from the `etcd`
// keys of their configuration.
//
// TLS is used whenever any TLS setting is given (CA file, client certificate or key, server
// name, skip-verify) or an endpoint starts with "https://". The server's certificate is checked
// against etcd.tls.ca_cert (the system's roots without it) unless etcd.tls.insecure_skip_verify
// is set; etcd.tls.server_name, when set, is the name expected in that certificate. A client
// certificate without its key (or the reverse) is refused. The password is never logged nor
// put in an error text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/etcd/client.h"
#include "scanner/config/config.h"

namespace hx::scanner::bridge {

// The `etcd` keys of the configuration.
struct EtcdSettings {
  std::vector<std::string> endpoints{};  // etcd.endpoints
  std::string username{};                // etcd.username
  std::string password{};                // etcd.password
  std::string caCert{};                  // etcd.tls.ca_cert
  std::string clientCert{};              // etcd.tls.client_cert
  std::string clientKey{};               // etcd.tls.client_key
  std::string serverName{};              // etcd.tls.server_name
  bool insecureSkipVerify = false;       // etcd.tls.insecure_skip_verify
};

// The `etcd` keys of a loaded configuration.
EtcdSettings EtcdSettingsOf(const config::EtcdConfig& etcd);

// The client options for `settings`; errors: hx::etcd::kNoEndpoints ("etcdclient: no available
// endpoints"), kInvalidArgument for a half-made TLS setting.
hx::Result<hx::etcd::ClientOptions> EtcdClientOptions(const EtcdSettings& settings);

// Builds the client (it connects on first use; nothing is dialled here). The client is shared
// by the whole process; `ctx` is accepted for the callers' sake and bounds nothing.
hx::Result<std::shared_ptr<hx::etcd::Client>> MakeEtcdClient(const hx::Context& ctx,
                                                             const EtcdSettings& settings);
hx::Result<std::shared_ptr<hx::etcd::Client>> MakeEtcdClient(const hx::Context& ctx,
                                                             const config::Config& config);

}  // namespace hx::scanner::bridge
