/*
 * Runs the parser over a table of argument lists, then checks booleans and the usage text. Each
 * table row gives the arguments with the expected outcome, option value, positional arguments and
 * error text. The second test uses one parser for several Parse calls, which shows what carries
 * over between them.
 */
#include "setup/pkg/core/go_flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hx::setup {
namespace {

TEST(GoFlagsTest, ParsesOneOrTwoDashesAndBothValueForms) {
  struct Case {
    std::vector<std::string> args;
    GoFlags::Outcome outcome;
    // Expected content of the shared target after Parse, on failure too; it is empty where no
    // option stored a value.
    std::string config;
    std::vector<std::string> rest;
    std::string error;
  } cases[] = {
      {{}, GoFlags::Outcome::kParsed, "", {}, ""},
      {{"-config", "a.yaml"}, GoFlags::Outcome::kParsed, "a.yaml", {}, ""},
      {{"--config=b.yaml"}, GoFlags::Outcome::kParsed, "b.yaml", {}, ""},
      {{"-c=c.yaml"}, GoFlags::Outcome::kParsed, "c.yaml", {}, ""},
      {{"--c", "d.yaml"}, GoFlags::Outcome::kParsed, "d.yaml", {}, ""},
      {{"-c", "x", "-config", "y"}, GoFlags::Outcome::kParsed, "y", {}, ""},  // the later wins
      {{"-c", "-weird"}, GoFlags::Outcome::kParsed, "-weird", {}, ""},  // a value may start "-"
      {{"-config="}, GoFlags::Outcome::kParsed, "", {}, ""},
      // Parsing stops at the first non-option; the rest is left alone.
      {{"run", "-c", "z"}, GoFlags::Outcome::kParsed, "", {"run", "-c", "z"}, ""},
      {{"-c", "a", "-", "-c", "b"}, GoFlags::Outcome::kParsed, "a", {"-", "-c", "b"}, ""},
      {{"--", "-c", "b"}, GoFlags::Outcome::kParsed, "", {"-c", "b"}, ""},
      {{"-h"}, GoFlags::Outcome::kHelp, "", {}, ""},
      {{"--help", "-nope"}, GoFlags::Outcome::kHelp, "", {}, ""},
      {{"-x"}, GoFlags::Outcome::kError, "", {}, "flag provided but not defined: -x"},
      {{"-c"}, GoFlags::Outcome::kError, "", {}, "flag needs an argument: -c"},
      {{"---c", "a"}, GoFlags::Outcome::kError, "", {}, "bad flag syntax: ---c"},
      {{"-=a"}, GoFlags::Outcome::kError, "", {}, "bad flag syntax: -=a"},
  };
  for (const auto& c : cases) {
    // Target and parser are new for each row, so no value leaks from the row before.
    std::string config;
    GoFlags flags("hx-setup-tui");
    flags.String("config", &config, "path to config file");
    // Both names write to the same string, which is why the last one given decides: "-c x -config
    // y" ends with "y".
    flags.String("c", &config, "alias for path to config file");
    EXPECT_EQ(flags.Parse(c.args), c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(config, c.config) << ::testing::PrintToString(c.args);
    // Positional arguments are stored only when parsing runs to its end, so they are compared for
    // that outcome alone.
    if (c.outcome == GoFlags::Outcome::kParsed) {
      EXPECT_EQ(flags.Args(), c.rest);
    }
    // Holds for help as well, which leaves the error text empty.
    EXPECT_EQ(flags.Error(), c.error);
  }
}

TEST(GoFlagsTest, BooleansAndUsage) {
  bool verbose = false;
  std::string config;
  GoFlags flags("prog");
  flags.Bool("v", &verbose, "talk more");
  flags.String("config", &config, "path to config file");
  // "file" is not taken as the value of -v; it ends the options.
  ASSERT_EQ(flags.Parse({"-v", "file"}), GoFlags::Outcome::kParsed);
  EXPECT_TRUE(verbose);
  EXPECT_EQ(flags.Args(), std::vector<std::string>{"file"});
  // Parse clears the earlier positional arguments and error but does not reset targets, so verbose
  // turns false only through the explicit value.
  ASSERT_EQ(flags.Parse({"--v=false"}), GoFlags::Outcome::kParsed);
  EXPECT_FALSE(verbose);
  EXPECT_EQ(flags.Parse({"-v=maybe"}), GoFlags::Outcome::kError);
  // The options come in name order, not in the order of definition, and only the string option has
  // its type after the name.
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n  -config string\n    \tpath to config file\n  -v\n    \ttalk more\n");
}

}  // namespace
}  // namespace hx::setup
