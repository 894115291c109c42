#include "os/windows_command_line.h"

#include <gtest/gtest.h>

namespace hx::os {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"C:\\has space\\", "\"C:\\has space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, EveryArgumentRoundTrips) {
  const std::vector<std::string> args = {
      "run",          "-i",   "net-1",  "-p",         "\\\\server\\share with blank\\",
      "-t",           "",     "\"",     "\\",         "\\\\",
      "trailing\\\\", "\\\"", "a\"\"b", "x y\\\"z\\", "\t",
      "ünï cødé"};
  const std::string line = WindowsCommandLine("C:\\Program Files\\hx\\networker.exe", args);
  auto back = ParseWindowsCommandLine(line);
  ASSERT_EQ(back.size(), args.size() + 1) << line;
  EXPECT_EQ(back[0], "C:\\Program Files\\hx\\networker.exe");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << line;
}

TEST(WindowsCommandLine, ParsesTheStandardExamples) {
  // The documented examples of the C runtime's rules.
  struct Case {
    std::string line;
    std::vector<std::string> args;
  } cases[] = {
      {"p \"a b c\" d e", {"a b c", "d", "e"}},
      {"p \"ab\\\"c\" \"\\\\\" d", {"ab\"c", "\\", "d"}},
      {"p a\\\\\\b d\"e f\"g h", {"a\\\\\\b", "de fg", "h"}},
      {"p a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
      {"p a\\\\\\\\\"b c\" d e", {"a\\\\b c", "d", "e"}},
      {"p \"a\"\"b\"", {"a\"b"}},
  };
  for (const auto& c : cases) {
    auto got = ParseWindowsCommandLine(c.line);
    ASSERT_FALSE(got.empty());
    got.erase(got.begin());
    EXPECT_EQ(got, c.args) << c.line;
  }
}

}  // namespace
}  // namespace hx::os
