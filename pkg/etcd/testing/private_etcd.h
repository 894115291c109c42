// pkg/etcd/testing/private_etcd.h: an etcd server of the test's own, for tests whose keys live
// under the fixed prefixes every program shares ("/services/..."), so that no other test run on
// the machine sees their records or deletes them.
//
//   hx::etcd::testing::PrivateServer etcd;
//   HX_START_PRIVATE_ETCD(etcd, endpoint);   // std::string endpoint = "127.0.0.1:<port>"
//
// When the etcd program is missing the test fails in CI and is skipped elsewhere, as tests of
// the shared servers are when their variable is missing. The server is stopped by its object.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/etcd/client.h"
#include "pkg/etcd/testing/private_server.h"
#include "pkg/testenv/testenv.h"

namespace hx::etcd::testing {

// True when a client reads from the server at `endpoint`: the readiness check of Start.
inline bool Answers(const std::string& endpoint) {
  auto c = Client::New({.endpoints = {endpoint}, .request_timeout = std::chrono::seconds(1)});
  return c && (*c)->Get("probe");
}

}  // namespace hx::etcd::testing

#define HX_START_PRIVATE_ETCD(server, endpoint)                                    \
  std::string endpoint;                                                            \
  do {                                                                             \
    if (!::hx::etcd::testing::PrivateServer::Available()) {                        \
      if (::hx::testenv::InCi()) FAIL() << "the etcd program is missing";          \
      GTEST_SKIP() << "the etcd program is missing";                               \
    }                                                                              \
    endpoint = (server).Start({}, ::hx::etcd::testing::Answers);                   \
    ASSERT_FALSE(endpoint.empty()) << "a private etcd server did not start";       \
  } while (0)
