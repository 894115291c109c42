// pkg/testenv/testenv.h: where integration tests find the test servers.
//
// scripts/servers.sh starts each server on loopback and prints its address in an HX_TEST_*
// variable (HX_TEST_ETCD, HX_TEST_MONGO, HX_TEST_AMQP, HX_TEST_RABBIT_HTTP, HX_TEST_MEMCACHED).
// A test that needs one starts with HX_REQUIRE_SERVER(var, "HX_TEST_ETCD"): when the variable is
// missing the test fails, naming it, if CI is set, and is skipped with the same message otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <unistd.h>
#include <string>

namespace hx::testenv {

inline std::optional<std::string> Server(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false";
}

// A name no other test run uses at the same time: prefix + pid + random suffix.
inline std::string UniqueName(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
}

}  // namespace hx::testenv

#define HX_REQUIRE_SERVER(out, variable)                                              \
  std::string out;                                                                    \
  do {                                                                                \
    auto hx_addr_ = ::hx::testenv::Server(variable);                                  \
    if (!hx_addr_) {                                                                  \
      if (::hx::testenv::InCi()) FAIL() << variable " is not set (scripts/servers.sh)"; \
      GTEST_SKIP() << variable " is not set (scripts/servers.sh)";                    \
    }                                                                                 \
    out = *hx_addr_;                                                                  \
  } while (0)
