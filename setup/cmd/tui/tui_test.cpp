// The form loop of hx-setup-tui apart from the terminal: pages answered by a script.
#include "setup/cmd/tui/tui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "os/testing/fake_service_registry.h"
#include "os/testing/fake_system_info.h"
#include "os/testing/temp_dir.h"
#include "setup/pkg/core/printer.h"
#include "setup/pkg/core/system.h"
#include "setup/pkg/core/version.h"
#include "setup/testing/setup_fixture.h"

namespace hx::setup::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers each page with the next scripted value (or error) and keeps the pages.
class ScriptedForms final : public FormRunner {
 public:
  std::deque<hx::Result<std::string>> answers;
  std::vector<Page> pages;
  hx::Result<std::string> Ask(const Page& page) override {
    // Stored before an answer is looked up, so a page that gets none is still on record.
    pages.push_back(page);
    // A loop that asks more than the script foresees ends with this error instead of going round
    // for ever.
    if (answers.empty()) return hx::Fail("no more answers");
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::vector<std::string> Questions() const {
    std::vector<std::string> q;
    // Puts the preset in brackets after the question, so a page without one reads "Choose the
    // service []".
    for (const auto& p : pages) q.push_back(p.question + " [" + p.preset + "]");
    return q;
  }
};

class TuiTest : public ::testing::Test {
 protected:
  TuiTest() : scoped_({.services = &services_, .system = &system_}) {
    fixture_.Write("setup-config.yaml", fixture_.ConfigText());
    // Plain output lets the tests compare the action's text without escape sequences.
    Printer::Default().SetStyled(false);
    out_ = std::tmpfile();
    in_ = std::tmpfile();
  }
  ~TuiTest() override {
    // The default printer is shared by the whole process, so the styling is switched on again for
    // whatever runs next.
    Printer::Default().SetStyled(true);
    std::fclose(out_);
    std::fclose(in_);
  }
  hx::Result<int> Run(std::vector<hx::Result<std::string>> answers, const std::string& input = "") {
    // Replaces answers that an earlier run in the same test left unused.
    forms_.answers.assign(answers.begin(), answers.end());
    std::fputs(input.c_str(), in_);
    // Back to the start, so that the loop reads what was just written. With no input, a prompt
    // meets the end of the file and returns at once.
    std::rewind(in_);
    // The pause is recorded instead of slept, which keeps the tests fast and lets them check its
    // length.
    return runInteractive(fixture_.Path("setup-config.yaml"), forms_,
                          {.out = out_, .in = in_, .pause = [this](std::chrono::milliseconds d) {
                             pauses_.push_back(d);
                           }});
  }
  std::string Out() {
    // Reads from the beginning, so the result covers all runs of the test so far, not just the
    // last.
    std::rewind(out_);
    std::string s;
    for (int c; (c = std::fgetc(out_)) != EOF;) s += static_cast<char>(c);
    return s;
  }

  testing::SetupFixture fixture_;
  os::testing::FakeServiceRegistry services_;
  os::testing::FakeSystemInfo system_;
  // Declared after the two fakes it points to, so that they are built before it and outlive it.
  ScopedSystem scoped_;
  ScriptedForms forms_;
  std::FILE* out_;
  std::FILE* in_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(TuiTest, ExitAsksAndNoStartsANewCycle) {
  auto r = Run({"exit", "no", "exit", "yes"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
  EXPECT_THAT(forms_.Questions(),
              ElementsAre("Choose the service []", "\nAre you sure you want to exit? [no]",
                          "Choose the service []", "\nAre you sure you want to exit? [no]"));
  // One pause for two exit questions: answering No starts the next cycle without it.
  EXPECT_THAT(pauses_, ElementsAre(std::chrono::milliseconds(200)));
  const Page& first = forms_.pages[0];
  EXPECT_EQ(first.title, "\nHX Setup Helper - v" + Version());
  EXPECT_EQ(first.description,
            "Install and configure services across your environment.\n"
            "Use arrow keys to navigate, enter to select.");
  ASSERT_EQ(first.choices.size(), 2u);
  EXPECT_EQ(first.choices[0].label, "Async");
  EXPECT_EQ(first.choices[0].value, "async-service");
  EXPECT_EQ(first.choices[1].label, "Exit");
  EXPECT_EQ(first.choices[1].value, "exit");
  EXPECT_EQ(forms_.pages[1].choices[0].label, "Yes");
  EXPECT_EQ(forms_.pages[1].choices[1].label, "No");
  // One clearing for each of the two cycles. The pages themselves go to the scripted forms and
  // write nothing here.
  EXPECT_EQ(Out(), "\x1b[2J\x1b[3J\x1b[H\x1b[2J\x1b[3J\x1b[H");
}

TEST_F(TuiTest, NoStartAgainRunsNothing) {
  auto r = Run({"async-service", "install", "no", "exit", "yes"});
  ASSERT_TRUE(r);
  // The "no" on the third page leads back to the service question, and that page has no preset
  // because the earlier choice is forgotten.
  EXPECT_THAT(forms_.Questions(),
              ElementsAre("Choose the service []", "Select a command []",
                          "\n[Async > Install]: Proceed? [no]", "Choose the service []",
                          "\nAre you sure you want to exit? [no]"));
  std::vector<std::string> commands;
  for (const auto& c : forms_.pages[1].choices) commands.push_back(c.label + "=" + c.value);
  // The menu shows an action's Key, such as "1. Install", while the Proceed page shows its Label,
  // "Install".
  EXPECT_THAT(commands, ElementsAre("1. Install=install", "2. Setup=setup",
                                    "3. Start Service=start", "4. Stop Service=stop"));
  EXPECT_EQ(forms_.pages[2].choices[0].label, "Yes, run it");
  EXPECT_EQ(forms_.pages[2].choices[1].label, "No, start again");
  EXPECT_EQ(services_.Stops("HXAsyncOrchestrator"), 0);
}

TEST_F(TuiTest, ActionRunsThenAsksForAnotherWithNoPreset) {
  ASSERT_TRUE(services_.Create({.name = "HXAsyncOrchestrator", .command_line = "\"x\""}));
  // A running service gives the stop action something to do, which the count of stops below
  // confirms.
  services_.SetState("HXAsyncOrchestrator", os::ServiceState::kRunning);
  ::testing::internal::CaptureStdout();
  // The line feed answers the "Press any key" prompt. The action prints to the process's stdout
  // and not to io.out, so its text is captured apart from Out().
  auto r = Run({"async-service", "stop", "yes", "no"}, "\n");
  const std::string action_out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
  EXPECT_THAT(action_out, HasSubstr(" SUCCESS  Async Stopped\n"));
  EXPECT_EQ(services_.Stops("HXAsyncOrchestrator"), 1);
  EXPECT_EQ(forms_.pages.back().question, "Do you want to perform another action?");
  EXPECT_EQ(forms_.pages.back().preset, "no");
  EXPECT_EQ(forms_.pages.back().choices[1].label, "No, exit");
  // In order: the clearing at the start of the cycle, the prompt after the action, then a second
  // clearing and two line feeds before the last question.
  EXPECT_EQ(Out(), "\x1b[2J\x1b[3J\x1b[H\nPress any key to continue...\x1b[2J\x1b[3J\x1b[H\n\n");
  // The prompt discards pending console input once, and the fake system counts it.
  EXPECT_EQ(system_.stdin_flushes, 1);
  EXPECT_THAT(pauses_, ElementsAre(std::chrono::milliseconds(200)));

  // "Yes" begins a new cycle.
  forms_.pages.clear();
  ASSERT_TRUE(Run({"async-service", "stop", "yes", "yes", "exit", "yes"}, "\n"));
  // Pages 0 to 3 are service, command, Proceed and "another action" of the first cycle, so page 4
  // opens the second.
  EXPECT_EQ(forms_.pages[4].question, "Choose the service");
}

TEST_F(TuiTest, FailuresEndTheLoopWithTheirError) {
  ::testing::internal::CaptureStdout();
  // No service is registered in the fake, so the stop action fails and the loop returns before it
  // reaches the prompt.
  auto failed = Run({"async-service", "stop", "yes"});
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("async service: stop service: open service "));

  auto aborted = Run({hx::Fail(kUserAborted, "user aborted")});
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(hx::is(aborted.error(), kUserAborted));

  // This file can be loaded but gives no harbex.root, so the failure comes from making the module,
  // not from reading the configuration.
  fixture_.Write("setup-config.yaml", "nssm: x\n");
  // Emptied so that the check below speaks for this run alone.
  forms_.pages.clear();
  auto bad = Run({});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "provision module async-service: invalid value: harbex.root=");
  EXPECT_TRUE(forms_.pages.empty());

  // The default streams are not touched, because loading fails before the first screen is cleared.
  auto missing = runInteractive(fixture_.Path("none.yaml"), forms_, {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("error loading config \"" + fixture_.Path("none.yaml") + "\": "));
}

TEST(WaitForInputTest, ReadsUpToALineFeedOrTheEnd) {
  std::FILE* out = std::tmpfile();
  std::FILE* in = std::tmpfile();
  std::fputs("abc\nrest", in);
  std::rewind(in);
  waitForInput("Press Enter to exit...", out, in);
  EXPECT_EQ(std::fgetc(in), 'r');  // the line was consumed, the rest left
  // Takes the remaining "rest", finds no line feed and returns at the end of the file.
  waitForInput("again", out, in);  // ends at the end of input
  std::rewind(out);
  char buf[64] = {};
  // One byte less than the zero-filled buffer, so the text stays null-terminated.
  std::fread(buf, 1, sizeof buf - 1, out);
  EXPECT_STREQ(buf, "\nPress Enter to exit...\nagain");
  std::fclose(out);
  std::fclose(in);
}

}  // namespace
}  // namespace hx::setup::tui
