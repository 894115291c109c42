#include "pkg/log/log.h"

#include <regex>

#include "pkg/errors/testing.h"
#include "pkg/log/stack.h"

namespace {

using namespace std::chrono_literals;
using hx::log::Level;

struct StringWriter : hx::log::Writer {
  std::vector<std::string> records;
  bool fail = false;
  hx::Status Write(std::string_view r) override {
    if (fail) return hx::Fail(hx::kIO, "broken");
    records.emplace_back(r);
    return {};
  }
};

// The record without its time, which the first test checks on its own.
std::string WithoutTime(const std::string& r) {
  return std::regex_replace(r, std::regex("^\\{\"time\":\"[^\"]*\","), "{");
}

TEST(LogTest, RecordMembersInOrder) {
  auto w = std::make_shared<StringWriter>();
  hx::log::Logger logger(Level::kDebug, {w});
  auto child = logger.With({{"maestro-id", "m1"}}).With({{"network-id", "n1"}});
  child.Info("Scan completed", {{"total", 42}, {"ok", true}});
  ASSERT_EQ(w->records.size(), 1u);
  const std::string& r = w->records[0];
  EXPECT_TRUE(std::regex_match(
      r, std::regex("\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"
                    "(Z|[+-]\\d\\d:\\d\\d)\",\"level\":\"INFO\".*\\}\n")))
      << r;
  EXPECT_EQ(WithoutTime(r),
            "{\"level\":\"INFO\",\"msg\":\"Scan completed\",\"maestro-id\":\"m1\","
            "\"network-id\":\"n1\",\"total\":42,\"ok\":true}\n");
}

TEST(LogTest, ValueKinds) {
  auto w = std::make_shared<StringWriter>();
  hx::log::Logger logger(Level::kInfo, {w});
  std::string text = "t";
  logger.Warn("kinds", {{"s", text},
                        {"sv", std::string_view("v")},
                        {"neg", -3},
                        {"big", uint64_t{18446744073709551615u}},
                        {"f", 1.5},
                        {"d", 1500ms},
                        {"error", hx::Error(hx::kIO, "disk: broken")},
                        {"list", std::vector<std::string>{"a", "b"}}});
  ASSERT_EQ(w->records.size(), 1u);
  EXPECT_EQ(WithoutTime(w->records[0]),
            "{\"level\":\"WARN\",\"msg\":\"kinds\",\"s\":\"t\",\"sv\":\"v\",\"neg\":-3,"
            "\"big\":18446744073709551615,\"f\":1.5,\"d\":1500000000,"
            "\"error\":\"disk: broken\",\"list\":[\"a\",\"b\"]}\n");
}

TEST(LogTest, JsonEscaping) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"plain <&>", "\"plain <&>\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {std::string("nul\0x\x1f", 6), "\"nul\\u0000x\\u001f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xFF \xC3", "\"bad \\ufffd \\ufffd\""},
      {"overlong \xC0\xAF", "\"overlong \\ufffd\\ufffd\""},
      {"sep \xE2\x80\xA8\xE2\x80\xA9", "\"sep \\u2028\\u2029\""},
  };
  for (const auto& c : kCases) {
    std::string out;
    hx::log::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogTest, LevelsParseAndFilter) {
  const struct {
    const char* text;
    Level want;
  } kCases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},    {"warn", Level::kWarn},
      {"error", Level::kError}, {"warning", Level::kInfo}, {"Info", Level::kInfo},
      {"", Level::kInfo},       {"DEBUG", Level::kInfo},
  };
  for (const auto& c : kCases) EXPECT_EQ(hx::log::ParseLevel(c.text), c.want) << c.text;

  auto w = std::make_shared<StringWriter>();
  hx::log::Logger logger(Level::kWarn, {w});
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  ASSERT_EQ(w->records.size(), 2u);
  EXPECT_NE(w->records[0].find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(w->records[1].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
}

TEST(LogTest, OutputsGetTheSameTextAndAFailureEndsTheRecord) {
  auto first = std::make_shared<StringWriter>();
  auto second = std::make_shared<StringWriter>();
  hx::log::Logger logger(Level::kInfo, {first, second});
  logger.Info("twice");
  ASSERT_EQ(first->records.size(), 1u);
  ASSERT_EQ(second->records.size(), 1u);
  EXPECT_EQ(first->records[0], second->records[0]);
  first->fail = true;
  logger.Info("lost");
  EXPECT_EQ(second->records.size(), 1u);
  first->fail = false;
  logger.Info("goes on");
  EXPECT_EQ(second->records.size(), 2u);
}

TEST(LogTest, DefaultLoggerCanBeReplaced) {
  auto w = std::make_shared<StringWriter>();
  hx::log::Logger before = hx::log::Default();
  hx::log::SetDefault(hx::log::Logger(Level::kInfo, {w}).With({{"k", 1}}));
  hx::log::Default().Info("m");
  hx::log::SetDefault(before);
  ASSERT_EQ(w->records.size(), 1u);
  EXPECT_NE(w->records[0].find("\"msg\":\"m\",\"k\":1}"), std::string::npos);
}

TEST(LogTest, StackAndExceptionTexts) {
  EXPECT_NE(hx::log::StackTrace().find("#0 "), std::string::npos);
  EXPECT_EQ(hx::log::DescribeException(std::make_exception_ptr(std::runtime_error("boom"))),
            "boom");
  EXPECT_EQ(hx::log::DescribeException(std::make_exception_ptr(hx::Error(hx::kIO, "io"))), "io");
  EXPECT_EQ(hx::log::DescribeException(std::make_exception_ptr(7)),
            "unknown exception of type int");
}

}  // namespace
