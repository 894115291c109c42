// hx-setup-cli as built against services of a state folder of the test's own, whose programs
// are sleeper copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "os/service_registry.h"
#include "os/testing/sleeper.h"
#include "setup/testing/setup_fixture.h"

namespace hx::setup::cli {
namespace {

using testing::ProgramRun;
using testing::RunProgram;

// Runs start and stop as two separate processes; the second finds what the first started only
// because the service states outlive a process.
TEST(CliServicesTest, SilentStartPrintsNothingAndStopReportsBothServices) {
  testing::SetupFixture fixture;
  fixture.Write("tools/setup-config.yaml", fixture.ConfigText());
  const std::string program = fixture.Path("tools/hx-setup-cli");
  // The copy sits beside setup-config.yaml, where the program finds its configuration without a
  // flag.
  std::filesystem::copy_file(HX_SETUP_CLI_PROGRAM, program);
  ::chmod(program.c_str(), 0755);
  auto& services = os::DefaultServiceRegistry();
  const std::string server = os::testing::PlaceSleeper(fixture.Path("rabbitmq"), "erlsrv.exe");
  const std::string orchestrator =
      os::testing::PlaceSleeper(fixture.Path("async"), "HX-Orchestrator");
  // The path is quoted so that a space in the fixture's folder cannot split the command line.
  ASSERT_TRUE(services.Create({.name = "RabbitMQ", .command_line = "\"" + server + "\""}));
  ASSERT_TRUE(services.Create(
      {.name = "HXAsyncOrchestrator", .command_line = "\"" + orchestrator + "\" start"}));

  // The flag stands last on purpose: it must reach the root through the sub-command.
  ProgramRun start = RunProgram(program, {"start", "async", "--silent"}, fixture.Path("tools"));
  EXPECT_EQ(start.exit_code, 0);
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err, "");
  // Read through the test's own registry after the program has ended, so it shows the real effect
  // of a run that printed nothing.
  EXPECT_EQ(services.State("RabbitMQ").value(), os::ServiceState::kRunning);
  EXPECT_EQ(services.State("HXAsyncOrchestrator").value(), os::ServiceState::kRunning);

  ProgramRun stop = RunProgram(program, {"stop", "async"}, fixture.Path("tools"));
  EXPECT_EQ(stop.exit_code, 0);
  // Compared as a whole, so the order counts too: the orchestrator is reported before RabbitMQ.
  EXPECT_EQ(stop.out,
            "\n\x1b[1;4;36mAsync Service\x1b[0m\n\n"
            "Stopping...\n"
            "\x1b[30;42m SUCCESS \x1b[0m \x1b[32mAsync Stopped\x1b[0m\n"
            "Stopping RabbitMQ...\n"
            "\x1b[30;42m SUCCESS \x1b[0m \x1b[32mRabbitMQ Stopped\x1b[0m\n");
  EXPECT_EQ(stop.err, "");
  EXPECT_EQ(services.State("RabbitMQ").value(), os::ServiceState::kStopped);
}

}  // namespace
}  // namespace hx::setup::cli
