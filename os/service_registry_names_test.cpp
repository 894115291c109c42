// Service names: the checks every service registry makes before it asks its manager.
#include <gtest/gtest.h>

#include "os/service_registry.h"
#include "pkg/errors/testing.h"

#ifndef _WIN32
#include "os/testing/temp_state_folder.h"
#endif

namespace hx::os {
namespace {

using hx::testing::ErrorIs;
using hx::testing::IsOkAndHolds;

// One expected error serves a whole row: the seven calls in the loop have to agree on it. A
// well-formed name with no record gives kNotFound, while an empty name or one holding either kind
// of slash gives kInvalidArgument.
TEST(ServiceRegistryNamesTest, UnknownServicesAndBadNamesAreRefused) {
#ifndef _WIN32
  hx::os::testing::TempStateFolder state;  // a service manager of the test's own
#endif
  ServiceRegistry& services = DefaultServiceRegistry();
  const std::pair<const char*, std::error_code> names[] = {
      {"HxNoSuchService", hx::kNotFound},
      {"", hx::kInvalidArgument},
      {"a\\b", hx::kInvalidArgument},
      {"a/b", hx::kInvalidArgument},
  };
  for (const auto& [name, want] : names) {
    SCOPED_TRACE(name);
    EXPECT_THAT(services.State(name), ErrorIs(want));
    EXPECT_THAT(services.Start(name), ErrorIs(want));
    EXPECT_THAT(services.Stop(name), ErrorIs(want));
    EXPECT_THAT(services.Delete(name), ErrorIs(want));
    EXPECT_THAT(services.CommandLine(name), ErrorIs(want));
    EXPECT_THAT(services.SetDescription(name, "x"), ErrorIs(want));
    EXPECT_THAT(services.SetStartMode(name, ServiceStartMode::kAutomatic), ErrorIs(want));
  }
  // For Exists an absent service is a plain answer, false, where the calls above report kNotFound.
  EXPECT_THAT(services.Exists("HxNoSuchService"), IsOkAndHolds(false));
  // Create is tried with a bad name alone, since an unused good one would make the service.
  EXPECT_THAT(services.Create({.name = "a\\b", .command_line = "x"}),
              ErrorIs(hx::kInvalidArgument));
  HX_EXPECT_OK(services.Connect());
}

}  // namespace
}  // namespace hx::os
