#include "scanner/config/cli.h"

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/testenv/matchers.h"

namespace hx::scanner::config {
namespace {

using ::testing::HasSubstr;
using hx::testenv::MatchesPattern;
using ::testing::StartsWith;

struct Outcome {
  std::optional<int> done;
  std::string out, err, id;
};

Outcome Handle(std::vector<std::string> args) {
  CLI::App app{"a scanner program", "hx-test"};
  app.require_subcommand(0, 1);
  auto* ref = app.add_subcommand("config-ref", "prints configuration references");
  Outcome o;
  auto* run = app.add_subcommand("run", "runs");
  run->add_option("-i,--id", o.id, "an id");
  std::ostringstream out, err;
  o.done = HandleCommandLine(app, *ref, args, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(HandleCommandLineTest, EachWayAProgramEndsOrGoesOn) {
  auto action = Handle({"run", "-i", "n-1"});
  EXPECT_EQ(action.done, std::nullopt);
  EXPECT_EQ(action.id, "n-1");  // the arguments keep their order
  EXPECT_EQ(action.out + action.err, "");

  auto ref = Handle({"config-ref"});
  EXPECT_EQ(ref.done, 0);
  EXPECT_THAT(ref.out, StartsWith("Environment variables:\n"));

  auto none = Handle({});
  EXPECT_EQ(none.done, 0);
  EXPECT_THAT(none.out, HasSubstr("config-ref"));
  EXPECT_THAT(none.out, HasSubstr("run"));

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"run", "--bogus"}, {"nothing"}, {"run", "-i"}}) {
    auto o = Handle(bad);
    EXPECT_EQ(o.done, 1) << bad[0];
    EXPECT_THAT(o.err, MatchesPattern("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .+\n"));
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(Handle({"--help"}).done, 0);
}

}  // namespace
}  // namespace hx::scanner::config
