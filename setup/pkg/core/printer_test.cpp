#include "setup/pkg/core/printer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "setup/pkg/core/console.h"

namespace hx::setup {
namespace {

// A printer writing into a pipe; Read() takes what arrived so far after the writer is done.
class PipePrinter {
 public:
  PipePrinter() {
    EXPECT_EQ(::pipe(fds_), 0);
    printer = std::make_unique<Printer>(fds_[1]);
  }
  ~PipePrinter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    ::close(fds_[0]);
  }
  std::string ReadAll() {
    printer.reset();
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Blocks until at least `n` bytes have arrived.
  std::string ReadSome(std::size_t n) {
    std::string out;
    char buf[512];
    while (out.size() < n) {
      ssize_t got = ::read(fds_[0], buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  std::unique_ptr<Printer> printer;

 private:
  int fds_[2] = {-1, -1};
};

TEST(PrinterTest, LinesAreStyledWithAnsiSequences) {
  PipePrinter p;
  p.printer->Section("Async Service");
  p.printer->Success("Async Started");
  p.printer->Error("Erlang installation failed");
  p.printer->Info("RabbitMQ is operational");
  EXPECT_EQ(p.ReadAll(),
            "\n\x1b[1;4;36mAsync Service\x1b[0m\n\n"
            "\x1b[30;42m SUCCESS \x1b[0m \x1b[32mAsync Started\x1b[0m\n"
            "\x1b[30;41m ERROR \x1b[0m \x1b[31mErlang installation failed\x1b[0m\n"
            "\x1b[30;46m INFO \x1b[0m RabbitMQ is operational\n");
}

TEST(PrinterTest, PlainWhenStylingIsOffAndSilentWhenDisabled) {
  PipePrinter p;
  p.printer->SetStyled(false);
  p.printer->Success("done");
  auto spinner = p.printer->StartSpinner("Stopping...");
  spinner->Fail("Failed to stop Async service");
  p.printer->SetEnabled(false);
  p.printer->Section("hidden");
  p.printer->StartSpinner("hidden")->Success("hidden");
  EXPECT_EQ(p.ReadAll(), " SUCCESS  done\nStopping...\n FAIL  Failed to stop Async service\n");
}

TEST(PrinterTest, WithoutATerminalEachStepTextIsOnePlainLineBeforeTheResult) {
  PipePrinter p;  // styled: the step lines stay plain all the same
  auto spinner = p.printer->StartSpinner("Verifying Async service...");
  spinner->UpdateText("Async service is unhealthy, removing it...");
  spinner->UpdateText("Async service is unhealthy, removing it...");
  spinner->UpdateText("Installing Async service...");
  spinner->Success("Async service installed");
  spinner->UpdateText("after the end");
  spinner.reset();
  EXPECT_EQ(p.ReadAll(),
            "Verifying Async service...\n"
            "Async service is unhealthy, removing it...\n"
            "Installing Async service...\n"
            "\x1b[30;42m SUCCESS \x1b[0m \x1b[32mAsync service installed\x1b[0m\n");
}

TEST(PrinterTest, SpinnerAnimatesOnItsOwnThreadAndEndsWithOneLine) {
  PipePrinter p;
  p.printer->SetStyled(false);
  p.printer->SetAnimated(true);
  auto spinner = p.printer->StartSpinner("Verifying RabbitMQ...");
  const std::string first = p.ReadSome(10);
  EXPECT_NE(first.find("\r\x1b[2K"), std::string::npos);
  spinner->UpdateText("RabbitMQ is not running, starting it...");
  spinner->Success("RabbitMQ Started");
  spinner.reset();
  const std::string rest = p.ReadAll();
  const std::string all = first + rest;
  EXPECT_NE(all.find("Verifying RabbitMQ..."), std::string::npos);
  EXPECT_TRUE(all.ends_with("\r\x1b[2K SUCCESS  RabbitMQ Started\n")) << all;
}

TEST(ConsoleTest, ElevationNoticeIsSilencedByTheQuietSetting) {
  ::testing::internal::CaptureStdout();
  RequireElevatedUser();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n\x1b[1;37;43m ! \x1b[0m \x1b[1;33mStart on Admin mode\x1b[0m\n"
            "\x1b[90mSome installation steps will require elevated permissions.\x1b[0m\n\n");
  SetSilent(true);
  ::testing::internal::CaptureStdout();
  RequireElevatedUser();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  SetSilent(false);
  EXPECT_FALSE(IsSilent());
}

}  // namespace
}  // namespace hx::setup
