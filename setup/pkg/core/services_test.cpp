#include "setup/pkg/core/services.h"

#include <gtest/gtest.h>

#include "os/testing/fake_service_registry.h"
#include "setup/pkg/core/system.h"

namespace hx::setup {
namespace {

using os::ServiceState;

// Services of a fake manager; pauses are counted, never waited.
class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest()
      : scoped_({.services = &services_,
                 .pause = [this](std::chrono::milliseconds d) {
                   ++pauses_;
                   EXPECT_EQ(d, std::chrono::milliseconds(500));
                 }}) {}

  void Create(const std::string& name) {
    ASSERT_TRUE(services_.Create({.name = name, .command_line = "\"C:\\svc\\" + name + ".exe\""}));
  }

  os::testing::FakeServiceRegistry services_;
  int pauses_ = 0;
  ScopedSystem scoped_;
};

TEST_F(ServicesTest, StartOfARunningServiceSendsNothingAndDoesNotWait) {
  Create("RabbitMQ");
  services_.SetState("RabbitMQ", ServiceState::kRunning);
  ASSERT_TRUE(StartService("RabbitMQ"));
  EXPECT_EQ(services_.Starts("RabbitMQ"), 0);
  EXPECT_EQ(pauses_, 0);
  EXPECT_TRUE(IsServiceRunning("rabbitmq"));
}

TEST_F(ServicesTest, StartPendingIsWaitedForWithoutANewRequest) {
  Create("svc");
  // Started by someone else: the first query and the first poll see start pending.
  services_.ScriptStart("svc", {ServiceState::kStartPending, ServiceState::kStartPending});
  ASSERT_TRUE(services_.Start("svc"));
  ASSERT_TRUE(StartService("svc"));
  EXPECT_EQ(services_.Starts("svc"), 1);  // the test's own, none from StartService
  EXPECT_EQ(pauses_, 1);
}

TEST_F(ServicesTest, StartOfAStoppedServicePollsUntilRunning) {
  Create("svc");
  services_.ScriptStart("svc", {ServiceState::kStartPending, ServiceState::kStartPending});
  ASSERT_TRUE(StartService("svc"));
  EXPECT_EQ(services_.Starts("svc"), 1);
  EXPECT_EQ(pauses_, 2);
}

TEST_F(ServicesTest, StartGivesUpAfter120Polls) {
  Create("svc");
  services_.ScriptStart("svc", std::vector<ServiceState>(130, ServiceState::kStartPending));
  auto r = StartService("svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service \"svc\" did not reach the running state in time");
  EXPECT_EQ(pauses_, 120);
}

TEST_F(ServicesTest, StopOfAStoppedServiceSendsNothing) {
  Create("svc");
  ASSERT_TRUE(StopService("svc"));
  EXPECT_EQ(services_.Stops("svc"), 0);
  EXPECT_EQ(pauses_, 0);
}

TEST_F(ServicesTest, ServiceStuckInStopPendingFailsAfter30Polls) {
  Create("svc");
  services_.SetState("svc", ServiceState::kRunning);
  services_.ScriptStop("svc", std::vector<ServiceState>(40, ServiceState::kStopPending));
  auto r = StopService("svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service \"svc\" did not reach the stopped state in time");
  EXPECT_TRUE(hx::is(r.error(), hx::kTimeout));
  EXPECT_EQ(services_.Stops("svc"), 1);
  EXPECT_EQ(pauses_, 30);
}

TEST_F(ServicesTest, MissingServiceAndClosedManagerAreReported) {
  auto r = StartService("nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("open service \"nope\": ")) << r.error().message();
  EXPECT_FALSE(ServiceExists("nope"));
  EXPECT_FALSE(ServiceBinaryPath("nope"));

  Create("svc");
  EXPECT_EQ(ServiceBinaryPath("svc").value(), "\"C:\\svc\\svc.exe\"");
  services_.SetUnavailable(true);
  auto closed = StopService("svc");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("connect service manager: "));
  EXPECT_TRUE(hx::is(closed.error(), hx::kPermissionDenied));
  EXPECT_FALSE(ServiceExists("svc"));
  EXPECT_FALSE(IsServiceRunning("svc"));
}

TEST_F(ServicesTest, RefusedStartAndRestart) {
  Create("svc");
  services_.RefuseStart("svc", hx::Error(hx::kIO, "the service did not respond"));
  auto r = StartService("svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start service \"svc\": the service did not respond");

  services_.SetState("svc", ServiceState::kRunning);
  ASSERT_TRUE(RestartService("svc"));
  EXPECT_EQ(services_.Stops("svc"), 1);
  EXPECT_TRUE(IsServiceRunning("svc"));
}

}  // namespace
}  // namespace hx::setup
