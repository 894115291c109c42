// connector/connector_config.h: what an HXConnector is built from.
//
// The configuration maps are shared: the connector keeps the same map objects as the record's
// owner, so a change made through any holder is seen by every connector built from them.
// Element 0 ("configuration map 0") is the only one any member reads.
#pragma once

#include <Poco/Net/HTTPCookie.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Harbex {

using ConfigMap = std::map<std::string, std::string>;
using ConfigMapPtr = std::shared_ptr<ConfigMap>;

struct ConnectorConfig {
  std::vector<ConfigMapPtr> configMaps{};
  // Register the library's HTTP and FTP URI stream factories (once per process).
  bool registerStreamFactories = false;
  // Sent as User-Agent and inside Device-Info.
  std::string clientName{};
  // Session cookies of an earlier log-in; not empty means "already logged in".
  std::vector<Poco::Net::HTTPCookie> cookies{};
};

}  // namespace Harbex
