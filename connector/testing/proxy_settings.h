// The connector's proxy keys for a proxy given as a URL with its credentials
// ("http://user:password@host:port"), as the test harness exports the authenticating proxy.
#pragma once

#include <Poco/URI.h>

#include <string>

#include "connector/connector_config.h"

namespace Harbex::testing {

// Adds httpproxyhost, httpproxyport, httpproxyuser and httpproxypassword to `map`.
inline ConfigMap& AddProxySettings(ConfigMap& map, const std::string& proxyUrl) {
  const Poco::URI proxy(proxyUrl);
  const std::string info = proxy.getUserInfo();
  const auto colon = info.find(':');
  map["httpproxyhost"] = proxy.getHost();
  map["httpproxyport"] = std::to_string(proxy.getPort());
  map["httpproxyuser"] = info.substr(0, colon);
  map["httpproxypassword"] = colon == std::string::npos ? "" : info.substr(colon + 1);
  return map;
}

}  // namespace Harbex::testing
