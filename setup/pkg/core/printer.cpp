/*
 * Writes styled messages and spinner frames to a file descriptor. The message methods build their
 * whole text with Styled and pass it to one Write call, which drops it when the printer is
 * disabled; both take the printer's lock themselves. A Spinner draws from its own thread when the
 * printer is animated and otherwise prints each new text as a line. Its closing messages stop the
 * drawing first.
 */
#include "setup/pkg/core/printer.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

namespace hx::setup {
namespace {

constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                      "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kFrameInterval = std::chrono::milliseconds(100);
// Goes back to the first column and erases the line, so each frame replaces the one before it.
constexpr char kClearLine[] = "\r\x1b[2K";

}  // namespace

Printer::Printer(int fd) : fd_(fd), animated_(::isatty(fd) == 1) {}

Printer& Printer::Default() {
  static Printer printer(STDOUT_FILENO);
  return printer;
}

void Printer::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

bool Printer::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void Printer::SetStyled(bool styled) {
  std::lock_guard lock(mu_);
  styled_ = styled;
}

void Printer::SetAnimated(bool animated) {
  std::lock_guard lock(mu_);
  animated_ = animated;
}

bool Printer::Animated() const {
  std::lock_guard lock(mu_);
  return animated_ && enabled_;
}

std::string Printer::Styled(std::string_view text, std::string_view codes) const {
  {
    // The lock covers just the reading of styled_; the text is put together after it is released.
    std::lock_guard lock(mu_);
    if (!styled_ || codes.empty()) return std::string(text);
  }
  std::string out = "\x1b[";
  out += codes;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

void Printer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  // write may accept only part of the bytes, so the loop sends the remainder, and a call
  // interrupted by a signal is repeated. The lock is held throughout, so messages from two threads
  // do not mix.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed terminal: nothing more to show
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Printer::Section(std::string_view text) {
  Write("\n" + Styled(text, "1;4;36") + "\n\n");
}

void Printer::Prefixed(std::string_view label, std::string_view label_style,
                       std::string_view text, std::string_view text_style) {
  // The spaces are inside the styled part, so the label's background reaches one cell past the
  // word on both sides.
  const std::string block = " " + std::string(label) + " ";
  Write(Styled(block, label_style) + " " + Styled(text, text_style) + "\n");
}

void Printer::Line(std::string_view text, std::string_view text_style) {
  Write(Styled(text, text_style) + "\n");
}

void Printer::Success(std::string_view text) {
  Prefixed("SUCCESS", style::kBlackOnGreen, text, style::kGreen);
}
void Printer::Error(std::string_view text) {
  Prefixed("ERROR", style::kBlackOnRed, text, style::kRed);
}
void Printer::Info(std::string_view text) { Prefixed("INFO", style::kBlackOnCyan, text, {}); }
void Printer::Warning(std::string_view text) {
  Prefixed("WARNING", style::kBlackOnYellow, text, style::kYellow);
}

std::unique_ptr<Spinner> Printer::StartSpinner(std::string text) {
  return std::unique_ptr<Spinner>(new Spinner(*this, std::move(text)));
}

Spinner::Spinner(Printer& printer, std::string text) : printer_(printer), text_(std::move(text)) {
  // Decided once, at the start: a later SetAnimated does not change the mode of this spinner.
  if (printer_.Animated()) {
    thread_ = std::jthread([this](std::stop_token st) { Animate(st); });
    return;
  }
  // A pipe or a file (the control panel's capture) keeps no animation: each step text the
  // spinner shows becomes one line, so the captured run still tells what was done.
  plain_ = true;
  printer_.Line(text_);
}

Spinner::~Spinner() { Stop(); }

void Spinner::Animate(std::stop_token stop) {
  for (std::size_t frame = 0; !stop.stop_requested(); ++frame) {
    std::unique_lock lock(mu_);
    // Built under the spinner's lock because UpdateText may replace text_ from another thread. The
    // lock is released for the write, so slow output does not hold up UpdateText.
    const std::string line = std::string(kClearLine) +
                             printer_.Styled(kFrames[frame % kFrames.size()], style::kCyan) + " " +
                             text_;
    lock.unlock();
    printer_.Write(line);
    lock.lock();
    // The predicate is never true, so the wait ends after 100 ms or as soon as a stop is
    // requested. A changed text therefore shows with the next frame.
    cv_.wait_for(lock, stop, kFrameInterval, [] { return false; });
  }
}

void Spinner::Stop() {
  {
    std::lock_guard lock(mu_);
    // Makes a second call harmless: after Success, the destructor's Stop returns here.
    if (done_) return;
    done_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    // Joined without holding mu_, since Animate must take that lock again to leave its wait. The
    // line is cleared only after the join, so no late frame can follow.
    thread_.join();
    printer_.Write(kClearLine);
  }
}

void Spinner::UpdateText(std::string text) {
  std::unique_lock lock(mu_);
  // Updates after Stop are ignored, and a repeated text does not print a second line in plain
  // mode.
  if (done_ || text == text_) return;
  text_ = std::move(text);
  // With animation, storing the text is enough, as the drawing thread reads it for its next frame.
  if (!plain_) return;
  const std::string line = text_;
  lock.unlock();
  printer_.Line(line);
}

void Spinner::Success(std::string_view text) {
  Stop();
  printer_.Success(text);
}

void Spinner::Fail(std::string_view text) {
  // Stopping first clears the spinner's line, so the result starts on an empty one and no frame
  // overwrites it.
  Stop();
  printer_.Prefixed("FAIL", style::kBlackOnRed, text, style::kRed);
}

void Spinner::Info(std::string_view text) {
  Stop();
  printer_.Info(text);
}

}  // namespace hx::setup
