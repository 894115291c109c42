#include "orchestrator/report/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace hx::orchestrator::report {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<worker::Consumer> AsConsumer(
    const hx::Result<std::shared_ptr<consumer::ReportingWorker>>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::static_pointer_cast<worker::Consumer>(*r) : nullptr;
}

// Waits (bounded) until `pred` holds; a frozen figure fails the test instead of hanging it.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

TEST(DefaultReportTest, WorkerKeyJoinsGroupAndIdWithColon) {
  DefaultReport report(30min, 1s);
  std::stop_source run;
  auto w = AsConsumer(report.WithNewWorker(run.get_token(), "c1:0", "g:dedicated", "consumer-group"));
  ASSERT_TRUE(w);
  EXPECT_EQ(WorkerKey("g:dedicated", "c1:0"), "g:dedicated:c1:0");
  EXPECT_EQ(report.Find("g:dedicated", "c1:0"), w);
  EXPECT_EQ(report.TotalWorkers(), 1);
}

// The processor that revives a record is a new one: the first processor's run has ended, and the
// record's windows are processed again under the new processor's run.
TEST(DefaultReportTest, RevivedWorkerKeepsCountsAndProcessesItsWindowsAgain) {
  DefaultReport report(30min, 1ms);
  std::stop_source first, run;
  auto w = AsConsumer(report.WithNewWorker(first.get_token(), "c:0", "jobs", "consumer-group"));
  ASSERT_TRUE(w);
  w->Messages.Add();
  ASSERT_TRUE(Eventually([&] { return w->Messages.Count() == 1; }));

  ASSERT_TRUE(report.RemoveWorker(w).has_value());
  EXPECT_FALSE(w->IsAlive());
  EXPECT_FALSE(w->Processing());
  EXPECT_EQ(report.TotalWorkers(), 0);
  first.request_stop();

  auto again = AsConsumer(report.WithNewWorker(run.get_token(), "c:0", "jobs", "consumer-group"));
  ASSERT_EQ(again, w);
  EXPECT_TRUE(w->IsAlive());
  EXPECT_TRUE(w->Processing());
  EXPECT_EQ(report.TotalWorkers(), 1);

  auto data = report.Groups().at("jobs")->GetData();
  EXPECT_EQ(data["workers"][0]["lifetime"]["restarts"], 1);
  EXPECT_EQ(data["workers"][0]["lifetime"]["messages"], 1);

  // New events reach the window without the buffer filling up.
  w->Messages.Add();
  w->DLQ.Add();
  w->Errors.Add();
  EXPECT_TRUE(Eventually([&] {
    return w->Messages.Count() == 2 && w->DLQ.Count() == 1 && w->Errors.Count() == 1;
  }));
  EXPECT_EQ(report.TotalErrors(), 1u);
}

TEST(DefaultReportTest, ProcessingEndsWithTheContext) {
  DefaultReport report(30min, 1ms);
  std::stop_source run;
  auto w = AsConsumer(report.WithNewWorker(run.get_token(), "c:0", "jobs", "consumer-group"));
  ASSERT_TRUE(w);
  run.request_stop();
  w->Messages.Add();
  w->Stop();  // joins the threads, which ended with the context
  EXPECT_EQ(w->Messages.Count(), 0u);
}

TEST(DefaultReportTest, Failures) {
  DefaultReport report(30min, 1s);
  std::stop_source run;
  auto r = report.WithNewWorker(run.get_token(), "c:0", "jobs", "dedicated");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid group type");
  EXPECT_EQ(report.Find("jobs", "c:0"), nullptr);

  auto stray = std::make_shared<worker::Consumer>("c:1", worker::Options{"nowhere", 30min, 1s});
  auto st = report.RemoveWorker(stray);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "failed to remove worker from group reporting\nworker group not found");

  EXPECT_EQ(report.AddWorker(nullptr).error().message(), "nil worker received");
  EXPECT_EQ(report.RemoveWorker(nullptr).error().message(), "nil worker received");

  auto failing = DefaultReport(30min, 1s, [](auto&&...) -> hx::Result<std::shared_ptr<group::Group>> {
    return hx::Fail(hx::kInvalidArgument, "invalid group type");
  });
  auto added = failing.WithNewWorker(run.get_token(), "c:0", "jobs", "consumer-group");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message(), "failed to create group reporting\ninvalid group type");
  EXPECT_EQ(failing.Find("jobs", "c:0"), nullptr);
}

}  // namespace
}  // namespace hx::orchestrator::report
