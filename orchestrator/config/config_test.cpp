#include "orchestrator/config/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/compat/compat.h"
#include "pkg/errors/testing.h"

namespace hx::orchestrator::config {
namespace {

using namespace std::chrono_literals;

Config Parse(const std::string& yaml) {
  auto c = Config::FromYaml(yaml);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return *c;
}

TEST(ConfigTest, BuiltInDefaultsUnderTheFile) {
  Config c = Parse("log:\n  level: warn\nworkers:\n  jobs:\n    type: dedicated\n");
  EXPECT_EQ(c.String("log.level"), "warn");
  EXPECT_EQ(c.String("log.path"), "logs");
  EXPECT_EQ(c.String("log.filename"), "log.json");
  EXPECT_FALSE(c.Bool("log.stdout"));
  EXPECT_EQ(c.String("scheduler.path"), "data");
  EXPECT_EQ(c.Duration("scheduler.interval"), 10s);
  EXPECT_TRUE(c.Bool("management.telemetry.enabled"));
  EXPECT_FALSE(c.Bool("management.enabled"));
  EXPECT_EQ(c.Duration("management.window.size"), 30min);
  EXPECT_EQ(c.Duration("management.window.refresh_interval"), 30s);
  EXPECT_EQ(c.Keys("workers"), std::vector<std::string>{"jobs"});
  EXPECT_EQ(c.Sub("workers.jobs").String("type"), "dedicated");
  EXPECT_FALSE(c.Exists("Workers"));  // key paths are case-sensitive
}

TEST(ConfigTest, ValueForms) {
  Config c = Parse(R"(
a: 500
b: "t"
c: False
d: yes
e: 10
f: 1h30m
g: 2.9
h: nonsense
i: "-5s"
workers: {b: {}, a: {}, B: {}}
)");
  EXPECT_EQ(c.String("a"), "500");
  EXPECT_TRUE(c.Bool("b"));
  EXPECT_FALSE(c.Bool("c"));
  EXPECT_FALSE(c.Bool("d"));
  EXPECT_EQ(c.Duration("e"), 10ns);  // a bare number counts nanoseconds
  EXPECT_EQ(c.Duration("f"), 90min);
  EXPECT_EQ(c.Duration("g"), 2ns);
  EXPECT_EQ(c.Duration("h"), 0ns);
  EXPECT_EQ(c.Duration("i"), -5s);
  EXPECT_EQ(c.Keys("workers"), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_THAT(c.MustString("php.bin"), hx::testing::ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(c.MustDuration("h"), hx::testing::ErrorIs(hx::kInvalidArgument));
}

TEST(ConfigTest, RawKinds) {
  Config c = Parse("i: 3\nq: \"3\"\nf: 2.5\nw: 4.0\nb: true\nl: [1, 2]\nt: many\n");
  const struct {
    const char* key;
    RawValue::Kind kind;
  } kCases[] = {{"i", RawValue::Kind::kInteger}, {"q", RawValue::Kind::kText},
                {"f", RawValue::Kind::kFloat},   {"w", RawValue::Kind::kFloat},
                {"b", RawValue::Kind::kBool},    {"l", RawValue::Kind::kOther},
                {"t", RawValue::Kind::kText}};
  for (const auto& k : kCases) {
    auto raw = c.Raw(k.key);
    ASSERT_TRUE(raw.has_value()) << k.key;
    EXPECT_EQ(raw->kind, k.kind) << k.key;
  }
  EXPECT_FALSE(c.Raw("missing").has_value());
}

// A bare number makes a pacing key nanoseconds: refused with a clear error.
TEST(ConfigTest, SubMillisecondPacingIsRefused) {
  Config c = Parse("scheduler:\n  interval: 10\n");
  auto st = RequireMilliseconds("scheduler.interval", c.Duration("scheduler.interval"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "scheduler.interval (10ns) is below one millisecond: write the value with a unit, for example 10s");
  HX_EXPECT_OK(RequireMilliseconds("x", 1ms));
  HX_EXPECT_OK(RequireMilliseconds("x", 0ns));
}

// The -c path of the command line may hold letters of any script.
TEST(ConfigTest, LoadsAFileWhosePathHoldsLettersOfAnyScript) {
  const std::string folder = std::filesystem::temp_directory_path().string() + "/hx-orchestrator-" +
                             std::to_string(::getpid()) + "-Bücher-Ωmega-資料";
  std::filesystem::create_directory(hx::compat::Utf8Path(folder));
  std::ofstream(hx::compat::Utf8Path(folder + "/config.yaml")) << "php:\n  bin: /usr/bin/php-Ω\n";
  auto c = Config::Load(folder + "/./config.yaml");
  std::filesystem::remove_all(hx::compat::Utf8Path(folder));
  HX_ASSERT_OK(c);
  EXPECT_EQ(c->String("php.bin"), "/usr/bin/php-Ω");
}

TEST(ConfigTest, LoadErrors) {
  EXPECT_THAT(Config::Load("/nonexistent/config.yaml"), hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_THAT(Config::FromYaml("a: [1, 2"), hx::testing::ErrorIs(hx::kCorrupt));
  // A list or a mapping as a key, at the top or deeper, cannot be named by a key path: a clear
  // error instead of the exception the merge used to end the program with.
  for (const char* yaml : {"? [x]\n: y\n", "workers:\n  jobs:\n    {a: b}: c\n",
                           "a: [{? [1]\n : 2}]\n"}) {
    auto c = Config::FromYaml(yaml);
    ASSERT_FALSE(c.has_value()) << yaml;
    EXPECT_EQ(c.error().message(), "yaml: a key of the configuration is not a text") << yaml;
  }
  HX_EXPECT_OK(Config::FromYaml("1: a\ntrue: b\n~: c\n"));
}

// An alias of a mapping inside itself, or aliases that double at each step, make a tree without
// end or of billions of nodes from a few lines: refused, where the walks over the tree used to
// overflow the stack or run for ever. Aliases that stay within the bounds read as before.
TEST(ConfigTest, AliasesThatMakeTheTreeEndlessAreRefused) {
  std::string doubling = "a0: &a0 [x, x]\n";
  for (int i = 1; i < 30; ++i) {
    doubling += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
  }
  std::string deep = "a: ";
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  for (const std::string& yaml :
       {std::string("scheduler: &x {key: *x}\n"), std::string("a: &x [1, *x]\n"), doubling, deep}) {
    auto c = Config::FromYaml(yaml);
    ASSERT_FALSE(c.has_value()) << yaml.substr(0, 40);
    EXPECT_EQ(c.error().message(),
              "yaml: the configuration nests deeper than 256 levels or holds more than 1048576 "
              "nodes");
  }
  auto shared = Config::FromYaml("base: &b {interval: 5}\nscheduler: *b\n");
  HX_ASSERT_OK(shared);
  EXPECT_EQ(shared->String("scheduler.interval"), "5");
}

}  // namespace
}  // namespace hx::orchestrator::config
