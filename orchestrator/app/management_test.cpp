// The management server as the run sequence assembles it from the configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "orchestrator/app/app.h"
#include "orchestrator/management/web.h"
#include "orchestrator/report/report.h"
#include "pkg/errors/testing.h"
#include "pkg/http/listen.h"

namespace hx::orchestrator::app {
namespace {

using namespace std::chrono_literals;
using hx::testing::ErrorText;

// A loopback port that nothing listens on right now.
int FreePort() {
  auto port = hx::http::FreePort();
  // ASSERT_TRUE only works in a function returning void, so a failed lookup is recorded here and
  // the caller goes on with port 0.
  EXPECT_TRUE(port.has_value());
  return port ? *port : 0;
}

// Answers Info with the value given at construction and does nothing on Purge, so the queue routes
// can be tested without a broker.
class FixedQueue : public messaging::Queue {
 public:
  explicit FixedQueue(messaging::QueueInfo info) : info_(std::move(info)) {}
  hx::Result<messaging::QueueInfo> Info(std::stop_token) override { return info_; }
  hx::Status Purge(std::stop_token) override { return {}; }

 private:
  messaging::QueueInfo info_;
};

// Runs an App without worker groups and with the management server on a free port.
class RunningApp {
 public:
  // `management` holds further lines of the management section, indented by two.
  explicit RunningApp(const std::string& top, const std::string& management = "")
      : port(FreePort()) {
    // `top` comes before the management section, so it must be empty or whole lines ending in a
    // newline. `management` continues that section right after the host line.
    auto c = config::Config::FromYaml(top + "management:\n  enabled: true\n  host: 127.0.0.1:" +
                                      std::to_string(port) + "\n" + management);
    EXPECT_TRUE(c.has_value());
    app.Config = *c;
    app.Logger = log::Logger(sink);
    app.Engine = &engine;
    app.Report = std::make_shared<report::DefaultReport>(30min, 1s);
    app.services = DefaultServices();
    // Replaces the default factory, which refuses a null connection manager; this one ignores that
    // argument. For tenant "acme" and queue "jobs" the info carries host "hx-server-acme" and name
    // "jobs".
    app.services.queue = [this](std::shared_ptr<ConnectionManager>, const std::string& tenant,
                                const std::string& queue)
        -> hx::Result<std::shared_ptr<messaging::Queue>> {
      return std::make_shared<FixedQueue>(
          messaging::QueueInfo{GetVHostFromTenant(tenant), queue, "classic", true, 0, 0});
    };
  }
  ~RunningApp() {
    // The stop request must come before the join, since the run lasts until its token is stopped.
    // Without the join, destroying a joinable std::thread would end the process.
    stop.request_stop();
    if (run.joinable()) run.join();
  }
  // Starts the run and waits until the server answers.
  bool Start() {
    // `result` is written on the run's thread, so read it only after joining `run`.
    run = std::thread([this] { result = app.Run(stop.get_token()); });
    for (int i = 0; i < 5000; ++i) {
      // Any HTTP response counts, whatever its status, so this also works when the server demands
      // credentials. With 5000 tries and 1 ms pauses it gives up after five seconds at the
      // earliest.
      if (auto r = Client().Get("/check/ping")) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1s);
    return c;
  }

  const int port;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  // Declared before `app`, which holds a pointer to it, so the engine is destroyed after the app.
  actor::Engine engine;
  App app;
  std::stop_source stop;
  std::thread run;
  hx::Status result;
};

TEST(ManagementServerTest, RoutesWithoutTelemetry) {
  // The quotes keep the spaces in the YAML value: the level must be recognised despite padding and
  // capitals, which the debug mode check below confirms.
  RunningApp a("log:\n  level: ' Debug '\n", "  telemetry:\n    enabled: false\n");
  ASSERT_TRUE(a.Start());
  EXPECT_TRUE(management::DebugMode());
  // The mode is not held by the App, so it would otherwise carry over to later tests in the same
  // process.
  management::SetMode("release");
  auto c = a.Client();
  EXPECT_EQ(c.Get("/check/ping")->body, "pong");
  EXPECT_EQ(c.Get("/dashboard/")->status, 200);
  EXPECT_EQ(c.Get("/dashboard/api/v1/metrics")->body, R"({"groups":[]})");
  EXPECT_EQ(c.Get("/metrics")->status, 404);
  auto info = c.Get("/messaging/api/v1/acme/queues/jobs/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  auto j = nlohmann::json::parse(info->body);
  EXPECT_EQ(j["host"], "hx-server-acme");
  EXPECT_EQ(j["name"], "jobs");
  EXPECT_EQ(j["is_serial"], true);
  // With nothing exported, `items` is null, not an empty array.
  EXPECT_EQ(c.Get("/messaging/api/v1/acme/queues/jobs/export")->body,
            R"({"name":"jobs","size":0,"exported":0,"items":null})");
  // An unknown group is answered with 400, not 404.
  EXPECT_EQ(c.Get("/orchestration/api/v1/groups/none")->status, 400);
}

TEST(ManagementServerTest, TelemetryAndBasicAuthentication) {
  RunningApp a("", "  telemetry:\n    enabled: true\n  auth:\n    basic:\n      user: ops\n"
                   "      password: s3cret\n");
  ASSERT_TRUE(a.Start());
  EXPECT_TRUE(a.sink->Has("With basic auth enabled"));
  auto c = a.Client();
  auto none = c.Get("/metrics");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->get_header_value("WWW-Authenticate"), "Basic realm=\"Authorization Required\"");
  // The credentials stay on this client, so the same path that gave 401 above is now served.
  c.set_basic_auth("ops", "s3cret");
  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("target_info"), std::string::npos);
}

TEST(ManagementServerTest, StartUpRefusals) {
  struct Case {
    std::string yaml, error;
  };
  for (const Case& k : {
           Case{"management:\n  enabled: true\n  https: {enabled: true, key_file: k.pem}\n",
                "management.https.cert_file is required when management.https.enabled is true"},
           Case{"management:\n  enabled: true\n  host: 0.0.0.0:15025\n",
                "management server on 0.0.0.0:15025: basic authentication is required on a "
                "non-loopback address"},
       }) {
    App app;
    auto c = config::Config::FromYaml(k.yaml);
    ASSERT_TRUE(c.has_value());
    app.Config = *c;
    actor::Engine engine;
    app.Engine = &engine;
    app.Report = std::make_shared<report::DefaultReport>(30min, 1s);
    app.services = DefaultServices();
    // Run is called on the test's own thread with no way to stop it, so each case here has to be
    // one that fails during start-up.
    EXPECT_THAT(app.Run(), ErrorText(k.error)) << k.yaml;
  }
  // The default factory reports a missing connection manager as an error result when the queue is
  // requested.
  EXPECT_THAT(DefaultServices().queue(nullptr, "acme", "jobs"),
              ErrorText("the RabbitMQ queue needs the broker's connection manager"));
}

}  // namespace
}  // namespace hx::orchestrator::app
