// pkg/testenv/broker.h: the test broker (HX_TEST_AMQP, HX_TEST_RABBIT_HTTP) and the virtual hosts,
// queues and exchanges a test makes on it through the management API, deleted at the end.
//
//   class QueueIT : public hx::testenv::BrokerTest {
//    protected:
//     QueueIT() : BrokerTest("it-queue") {}   // the tenant "it-queue-<unique>" and its vhost
//     void Prepare() override { ASSERT_TRUE(broker_->MakeQueue(vhost_, "jobs")); }
//   };
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/testenv/testenv.h"

namespace hx::testenv {

class Broker {
 public:
  // The broker of the environment; the error is the name of the variable that is not set.
  static std::expected<std::unique_ptr<Broker>, std::string> FromEnvironment();
  // The broker at these addresses (forms of HX_TEST_AMQP and HX_TEST_RABBIT_HTTP), such as a
  // test's private one; the error names what is wrong.
  static std::expected<std::unique_ptr<Broker>, std::string> At(const std::string& amqp,
                                                                const std::string& api);
  // Deletes every virtual host made through MakeVHost.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // HX_TEST_AMQP as it is set (it may carry user:password@).
  const std::string& amqp() const { return amqp_; }
  // The management API's base URL without its user information, and that user and password.
  const std::string& api_url() const { return api_url_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The user of the AMQP address (empty when it names none).
  std::string amqp_user() const;

  // One call of the management API: the HTTP status, 0 when no answer came; the body in *out.
  long Api(const std::string& method, const std::string& path, const std::string& body = "",
           std::string* out = nullptr);
  // `text` percent-escaped for one path segment of the management API ("/" too).
  static std::string Escape(std::string_view text);

  // A virtual host where `user` (default: the API's user) may do everything; deleted with the
  // Broker. False when the broker refused.
  bool MakeVHost(const std::string& vhost, const std::string& user = "");
  // A durable queue that is not deleted automatically, with the arguments (a JSON object).
  bool MakeQueue(const std::string& vhost, const std::string& queue,
                 const std::string& arguments = "{}");
  // A durable exchange of the type, and a binding of a queue to an exchange with a routing key.
  bool MakeExchange(const std::string& vhost, const std::string& exchange,
                    const std::string& type = "direct");
  bool Bind(const std::string& vhost, const std::string& exchange, const std::string& queue,
            const std::string& routing_key);
  // Closes, through the management API, every client connection to `vhost` that the broker
  // lists now (it lists a new connection only after a while); how many it closed.
  int CloseConnections(const std::string& vhost);
  // Takes up to `count` messages of a queue ("ack_requeue_false"; "ack_requeue_true" puts them
  // back). An empty array when there are none or the call failed.
  nlohmann::json Take(const std::string& vhost, const std::string& queue, int count,
                      const std::string& ackmode = "ack_requeue_false");

 private:
  Broker() = default;
  std::string amqp_, api_url_, user_, password_;
  std::vector<std::string> vhosts_;
};

// A test on the broker. SetUp requires it (HX_REQUIRE_BROKER); with a tenant prefix it then makes
// the tenant `tenant_` ("<prefix>-<unique>") and the tenant's virtual host `vhost_`
// ("hx-server-<tenant>"), where the API's user may do everything; last it runs Prepare(). The
// virtual hosts go when the test ends.
class BrokerTest : public ::testing::Test {
 protected:
  explicit BrokerTest(std::string tenant_prefix = "") : tenant_prefix_(std::move(tenant_prefix)) {}
  void SetUp() final;
  // The test's own set-up, once the broker (and the tenant) are there.
  virtual void Prepare() {}

  std::unique_ptr<Broker> broker_;
  std::string tenant_;
  std::string vhost_;

 private:
  std::string tenant_prefix_;
};

}  // namespace hx::testenv

// In a test or its SetUp: `out` (a std::unique_ptr<hx::testenv::Broker>) gets the broker; when a
// variable is missing the test fails, naming it, if CI is set, and is skipped otherwise.
#define HX_REQUIRE_BROKER(out)                                                  \
  do {                                                                          \
    auto hx_broker_ = ::hx::testenv::Broker::FromEnvironment();                 \
    if (!hx_broker_) {                                                          \
      if (::hx::testenv::InCi()) FAIL() << hx_broker_.error() << " is not set"; \
      GTEST_SKIP() << hx_broker_.error() << " is not set";                      \
    }                                                                           \
    out = std::move(*hx_broker_);                                               \
  } while (0)
