#include "orchestrator/management/plugins/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hx::orchestrator::management::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(TelemetryTest, NoSeriesBeforeRecording) {
  auto t = NewTelemetry("orchestrator-1", "");
  ASSERT_TRUE(t.has_value());
  const std::string text = (*t)->Expose();
  EXPECT_THAT(text, HasSubstr("target_info{service_name=\"orchestrator-1\",host_name=\""));
  EXPECT_THAT(text, Not(HasSubstr("service_version")));
  EXPECT_THAT(text, Not(HasSubstr("async_")));
}

TEST(TelemetryTest, Exposition) {
  auto t = NewTelemetry("", "");
  ASSERT_TRUE(t.has_value());
  auto r = (*t)->GetRecorder();
  r->MessageReceived("acme");
  r->MessageProcessingStarted("acme");
  r->MessageProcessed("acme", 300ms);
  r->MessageProcessingEnded("acme");
  r->MessageFailed("acme", "orders.\"new\"", "php");
  r->WorkerStarted("shared", "jobs");
  r->WorkerStarted("shared", "jobs");
  r->WorkerStopped("shared", "jobs");
  const std::string text = (*t)->Expose();
  for (const char* line : {
           "# TYPE async_messaging_process_duration_seconds histogram\n",
           "async_messaging_process_duration_seconds_bucket{tenant=\"acme\",le=\"0.25\"} 0\n",
           "async_messaging_process_duration_seconds_bucket{tenant=\"acme\",le=\"0.5\"} 1\n",
           "async_messaging_process_duration_seconds_bucket{tenant=\"acme\",le=\"+Inf\"} 1\n",
           "async_messaging_process_duration_seconds_count{tenant=\"acme\"} 1\n",
           "async_messaging_process_duration_seconds_sum{tenant=\"acme\"} 0.29999999999999999\n",
           "# TYPE async_messaging_consumed_messages_total counter\n",
           "async_messaging_consumed_messages_total{tenant=\"acme\"} 1\n",
           "async_messaging_process_failures_total{category=\"php\",tenant=\"acme\",topic=\"orders.\\\"new\\\"\"} 1\n",
           "async_messaging_workers_active{group=\"jobs\",tenant=\"shared\"} 1\n",
           "async_messaging_process_inflight{tenant=\"acme\"} 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

}  // namespace
}  // namespace hx::orchestrator::management::telemetry
