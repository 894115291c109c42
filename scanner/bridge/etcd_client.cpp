// scanner/bridge/etcd_client.cpp
#include "scanner/bridge/etcd_client.h"

namespace hx::scanner::bridge {

EtcdSettings EtcdSettingsOf(const config::EtcdConfig& etcd) {
  return {.endpoints = etcd.Endpoints,
          .username = etcd.Username,
          .password = etcd.Password,
          .caCert = etcd.TLS.CaCert,
          .clientCert = etcd.TLS.ClientCert,
          .clientKey = etcd.TLS.ClientKey,
          .serverName = etcd.TLS.ServerName,
          .insecureSkipVerify = etcd.TLS.InsecureSkipVerify};
}

hx::Result<hx::etcd::ClientOptions> EtcdClientOptions(const EtcdSettings& s) {
  if (s.endpoints.empty()) {
    return hx::Fail(hx::etcd::kNoEndpoints, "etcdclient: no available endpoints");
  }
  hx::etcd::ClientOptions o;
  o.endpoints = s.endpoints;
  if (!s.username.empty()) {
    o.username = s.username;
    o.password = s.password;
  }
  if (!s.clientCert.empty() && s.clientKey.empty()) {
    return hx::Fail(kInvalidArgument,
                    "etcd TLS configuration is incomplete: etcd.tls.client_cert is set without "
                    "etcd.tls.client_key");
  }
  if (s.clientCert.empty() && !s.clientKey.empty()) {
    return hx::Fail(kInvalidArgument,
                    "etcd TLS configuration is incomplete: etcd.tls.client_key is set without "
                    "etcd.tls.client_cert");
  }
  bool https = false;
  for (const auto& e : s.endpoints) https = https || e.starts_with("https://");
  const bool any_tls = !s.caCert.empty() || !s.clientCert.empty() || !s.clientKey.empty() ||
                       !s.serverName.empty() || s.insecureSkipVerify;
  if (any_tls || https) {
    o.tls = hx::etcd::TlsOptions{.ca_file = s.caCert,
                                 .cert_file = s.clientCert,
                                 .key_file = s.clientKey,
                                 .server_name = s.serverName,
                                 .insecure_skip_verify = s.insecureSkipVerify};
  }
  return o;
}

hx::Result<std::shared_ptr<hx::etcd::Client>> MakeEtcdClient(const hx::Context&,
                                                             const EtcdSettings& settings) {
  auto options = EtcdClientOptions(settings);
  if (!options) return hx::Fail(options.error());
  return hx::etcd::Client::New(std::move(*options));
}

}  // namespace hx::scanner::bridge

namespace hx::scanner::bridge {

hx::Result<std::shared_ptr<hx::etcd::Client>> MakeEtcdClient(const hx::Context& ctx,
                                                             const config::Config& config) {
  return MakeEtcdClient(ctx, EtcdSettingsOf(config.Etcd));
}

}  // namespace hx::scanner::bridge
