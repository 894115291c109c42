// connector/member_test_util.h: a logged-in connector on a test server's URL, for the member
// tests.
#pragma once

#include <memory>
#include <string>

#include "connector/hx_connector.h"

namespace Harbex::testing {

// Logged in (session cookie sid=s1), client name "HxTest", configuration map 0 = {url}.
inline HXConnector LoggedInConnector(const std::string& url) {
  auto map = std::make_shared<ConfigMap>(ConfigMap{{"url", url}});
  return HXConnector(ConnectorConfig{.configMaps = {map},
                                     .clientName = "HxTest",
                                     .cookies = {Poco::Net::HTTPCookie("sid", "s1")}});
}

}  // namespace Harbex::testing
