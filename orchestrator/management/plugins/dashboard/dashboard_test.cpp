#include "orchestrator/management/plugins/dashboard/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace hx::orchestrator::management::dashboard {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::shared_ptr<report::worker::Consumer> AddWorker(report::DefaultReport& r, std::stop_token st,
                                                    const std::string& id, const std::string& g) {
  auto w = r.WithNewWorker(st, id, g, "consumer-group");
  EXPECT_TRUE(w.has_value());
  return std::static_pointer_cast<report::worker::Consumer>(*w);
}

TEST(DashboardTest, EmptyReport) {
  Dashboard d(std::make_shared<report::DefaultReport>(30min, 1s));
  const std::string summary = d.SummaryView();
  for (const char* title : {"Workers", "Groups", "Errors"})
    EXPECT_THAT(summary, HasSubstr(std::string("data-total=\"") + title + "\">0<"));
  EXPECT_EQ(d.GroupsView(), "");
  EXPECT_EQ(d.MetricsJson(), R"({"groups":[]})");
}

TEST(DashboardTest, GroupsInIdentifierOrderAndStatusColours) {
  auto report = std::make_shared<report::DefaultReport>(30min, 1s);
  std::stop_source run;
  auto b = AddWorker(*report, run.get_token(), "b:0", "b");
  auto a0 = AddWorker(*report, run.get_token(), "a:0", "A<x>");
  auto a1 = AddWorker(*report, run.get_token(), "a:1", "A<x>");
  b->SetStatus("Failed");
  a0->SetStatus("Active");
  a1->SetName("orders");
  a1->Errors.Add();
  Dashboard d(report);

  const std::string groups = d.GroupsView();
  EXPECT_LT(groups.find("a&lt;x&gt;"), groups.find("<h3>b</h3>"));
  EXPECT_THAT(groups, HasSubstr("2 workers"));
  EXPECT_THAT(groups, HasSubstr("1 worker<"));
  EXPECT_THAT(groups, HasSubstr("<span class=\"status-Active\">Active</span>"));
  EXPECT_THAT(groups, HasSubstr("<span>Failed</span>"));
  EXPECT_THAT(groups, HasSubstr("1#orders"));
  EXPECT_THAT(groups, HasSubstr("Last 30m0s"));

  auto json = nlohmann::json::parse(d.MetricsJson());
  ASSERT_EQ(json["groups"].size(), 2u);
  EXPECT_EQ(json["groups"][0]["identifier"], "A<x>");
  EXPECT_EQ(json["groups"][1]["identifier"], "b");
  EXPECT_THAT(d.SummaryView(), HasSubstr("data-total=\"Workers\">3<"));
  EXPECT_THAT(d.SummaryView(), HasSubstr("data-total=\"Errors\">1<"));
}

TEST(DashboardTest, Routes) {
  auto w = NewWeb({WithHost("127.0.0.1:0"),
                   WithPlugin(std::make_shared<Dashboard>(
                       std::make_shared<report::DefaultReport>(30min, 1s)))});
  ASSERT_TRUE(w.has_value());
  auto& web = *w;
  std::thread serving([&] { (void)web->Serve(); });
  for (int i = 0; i < 5000 && web->Port() == 0; ++i) std::this_thread::sleep_for(1ms);
  httplib::Client c("127.0.0.1", web->Port());
  struct Case {
    std::string path;
    int status;
    std::string contains;
  };
  for (const Case& k : {Case{"/dashboard/", 200, "HX Orchestrator Monitoring Dashboard"},
                        Case{"/dashboard/view/summary", 200, "Workers"},
                        Case{"/dashboard/view/groups", 200, ""},
                        Case{"/dashboard/api/v1/metrics", 200, R"({"groups":[]})"},
                        Case{"/dashboard/static/css/index.css", 200, ".card"},
                        Case{"/dashboard/static/js/refresh.js", 200, "setInterval"},
                        Case{"/dashboard/static/css/", 200, "margins.css"},
                        Case{"/dashboard/static/nope.css", 404, ""}}) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_THAT(r->body, HasSubstr(k.contains)) << k.path;
  }
  web->Stop();
  serving.join();
}

}  // namespace
}  // namespace hx::orchestrator::management::dashboard
