/*
 * Checks ParseServiceSwitches on argument lists written in the tests, so running them registers no
 * service. Between them the cases look at both sides of the split: the fields set from switches
 * and the arguments left for the program.
 */
#include <gtest/gtest.h>

#include "pkg/service/service_program.h"

namespace hx::service {
namespace {

// Only "/" opens a switch, so "-config" passes through in its place.
TEST(ServiceSwitches, ProgramArgumentsPassUntouched) {
  auto sw = ParseServiceSwitches({"maestro.exe", "start", "-config", "maestro-config.yaml"});
  EXPECT_FALSE(sw.registerService);
  EXPECT_FALSE(sw.unregisterService);
  EXPECT_EQ(sw.args, (std::vector<std::string>{"maestro.exe", "start", "-config",
                                                "maestro-config.yaml"}));
  EXPECT_TRUE(sw.error.empty());
}

// Covers both separators, "=" and ":", and the short form: "Auto" is lowered and stored as
// "automatic".
TEST(ServiceSwitches, RegistrationSwitchesAreTakenOut) {
  auto sw = ParseServiceSwitches({"m.exe", "/registerService", "/displayName=HX Maestro",
                                  "/description:Scanner", "/startup=Auto", "start", "-config",
                                  "c.yaml"});
  EXPECT_TRUE(sw.registerService);
  EXPECT_EQ(sw.displayName, "HX Maestro");
  EXPECT_EQ(sw.description, "Scanner");
  EXPECT_EQ(sw.startup, "automatic");
  EXPECT_EQ(sw.args, (std::vector<std::string>{"m.exe", "start", "-config", "c.yaml"}));
}

TEST(ServiceSwitches, CaseOfTheSwitchesDoesNotMatter) {
  auto sw = ParseServiceSwitches({"m.exe", "/UNREGISTERSERVICE"});
  EXPECT_TRUE(sw.unregisterService);
  EXPECT_EQ(sw.args.size(), 1u);
}

// Looks only for the rejected value, so the wording around it can change.
TEST(ServiceSwitches, BadStartupIsAnError) {
  auto sw = ParseServiceSwitches({"m.exe", "/registerService", "/startup=sometimes"});
  EXPECT_NE(sw.error.find("sometimes"), std::string::npos);
}

// "/displayName" has no "=" or ":" after the name and "/registerServiceX" goes on past it, so
// neither matches.
TEST(ServiceSwitches, SwitchesWithoutTheirValueStayProgramArguments) {
  auto sw = ParseServiceSwitches({"m.exe", "/displayName", "/registerServiceX"});
  EXPECT_FALSE(sw.registerService);
  EXPECT_EQ(sw.args, (std::vector<std::string>{"m.exe", "/displayName", "/registerServiceX"}));
}

}  // namespace
}  // namespace hx::service
