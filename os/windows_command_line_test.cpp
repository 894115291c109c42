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

TEST(WindowsCommandLine, TheFormsCallersWriteThemselves) {
  // arg, always enclosed, enclosed on a blank, left alone when already quoted
  struct Case {
    std::string arg;
    std::string enclosed;
    std::string on_blank;
    std::string unless_quoted;
  } cases[] = {
      {"req", "\"req\"", "req", "req"},
      {"", "\"\"", "\"\"", "\"\""},
      {"/CN=a b", "\"/CN=a b\"", "\"/CN=a b\"", "\"/CN=a b\""},
      {"tab\there", "\"tab\there\"", "\"tab\there\"", "\"tab\there\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\"", "C:\\dir\\", "C:\\dir\\"},
      {"C:\\has space\\", "\"C:\\has space\\\\\"", "\"C:\\has space\\\\\"",
       "\"C:\\has space\\\\\""},
      // A quote: escaped in every form but the one that takes the caller's quoting as it is.
      {"a\"b", "\"a\\\"b\"", "a\\\"b", "\"a\\\"b\""},  // left open: enclosed
      {"/O=x\\\"y", "\"/O=x\\\\\\\"y\"", "/O=x\\\\\\\"y", "/O=x\\\"y"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      // Quoted by the caller already: stays as it is.
      {"\"C:\\a b\\node.exe\"", "\"\\\"C:\\a b\\node.exe\\\"\"", "\"\\\"C:\\a b\\node.exe\\\"\"",
       "\"C:\\a b\\node.exe\""},
      {"--x=\"a b\"", "\"--x=\\\"a b\\\"\"", "\"--x=\\\"a b\\\"\"", "--x=\"a b\""},
      // A blank after an escaped quote is outside quotes: enclosed.
      {"a\\\" b\\\"", "\"a\\\\\\\" b\\\\\\\"\"", "\"a\\\\\\\" b\\\\\\\"\"",
       "\"a\\\\\\\" b\\\\\\\"\""},
      {"new\nline", "\"new\nline\"", "new\nline", "new\nline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncloseWindowsArg(c.arg), c.enclosed) << c.arg;
    EXPECT_EQ(QuoteWindowsArgOnBlank(c.arg), c.on_blank) << c.arg;
    EXPECT_EQ(QuoteWindowsArgUnlessQuoted(c.arg), c.unless_quoted) << c.arg;
    // The first two forms always read back as the argument itself.
    for (const std::string& form : {c.enclosed, c.on_blank}) {
      auto back = ParseWindowsCommandLine("p " + form + " next");
      ASSERT_EQ(back.size(), 3u) << form;
      EXPECT_EQ(back[1], c.arg) << form;
      EXPECT_EQ(back[2], "next") << form;
    }
    // The third always stays one argument and never swallows the next one.
    auto back = ParseWindowsCommandLine("p " + c.unless_quoted + " next");
    ASSERT_EQ(back.size(), 3u) << c.unless_quoted;
    EXPECT_EQ(back[2], "next") << c.unless_quoted;
  }
}

TEST(WindowsCommandLine, WrapperRunsSkipEmptyArgumentsAndKeepQuotedOnes) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"C:\\hx\\nssm.exe",
       {"install", "Hx Node", "\"C:\\hx\\nodejs\\node.exe\""},
       "C:\\hx\\nssm.exe install \"Hx Node\" \"C:\\hx\\nodejs\\node.exe\""},
      {"C:\\Program Files\\hx\\nssm.exe",
       {"set", "HxNode", "AppParameters", ""},
       "\"C:\\Program Files\\hx\\nssm.exe\" set HxNode AppParameters"},
      {"\"C:\\Program Files\\hx\\nssm.exe\"",
       {"set", "HxNode", "AppDirectory", "C:\\Program Files\\hx\\app"},
       "\"C:\\Program Files\\hx\\nssm.exe\" set HxNode AppDirectory "
       "\"C:\\Program Files\\hx\\app\""},
      {"php.exe", {"", "-h", "", "site\"x"}, "php.exe -h \"site\\\"x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsCommandLineUnlessQuoted(c.program, c.args), c.line);
  }
}

}  // namespace
}  // namespace hx::os
