// setup/pkg/core/printer.h: the terminal printer of the setup tools.
//
// It writes the tools' progress to one descriptor (standard output), with ANSI escape sequences
// written by itself so that a caller who captures the output through a pipe gets the same text:
//   Section("Async Service")        a heading line with an empty line before and after
//   Success / Error / Info / Warning one prefixed line: a label block (" SUCCESS ", " ERROR ",
//                                   " INFO ", " WARNING ") in its colours, then the text
//   StartSpinner("Verifying...")    a spinner line for one step; the step may change its text
//                                   and ends it with exactly one Success, Fail (label " FAIL ")
//                                   or Info line
// The spinner animates on a thread of its own while the output is a terminal; on a pipe or a
// file each step text is written once as a plain line of its own, then the final line. Output can be switched off as a whole (the quiet
// setting) and styling switched off (plain text with the same labels).
//
// Thread-safety: any thread; one mutex guards the settings and each write.
#pragma once

#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace hx::setup {

// ANSI select-graphic-rendition codes used by the printer.
namespace style {
inline constexpr char kBold[] = "1";
inline constexpr char kRed[] = "31";
inline constexpr char kGreen[] = "32";
inline constexpr char kYellow[] = "33";
inline constexpr char kCyan[] = "36";
inline constexpr char kWhite[] = "37";
inline constexpr char kGrey[] = "90";  // bright black
inline constexpr char kBlackOnRed[] = "30;41";
inline constexpr char kBlackOnGreen[] = "30;42";
inline constexpr char kBlackOnYellow[] = "30;43";
inline constexpr char kBlackOnCyan[] = "30;46";
inline constexpr char kBoldWhiteOnYellow[] = "1;37;43";
inline constexpr char kBoldYellow[] = "1;33";
}  // namespace style

class Printer;

// One step's spinner line. Ends with exactly one of Success, Fail or Info; a spinner dropped
// without one just stops.
class Spinner {
 public:
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void UpdateText(std::string text);
  void Success(std::string_view text);
  void Fail(std::string_view text);
  void Info(std::string_view text);

 private:
  friend class Printer;
  Spinner(Printer& printer, std::string text);
  void Stop();
  void Animate(std::stop_token stop);

  Printer& printer_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string text_;  // guarded by mu_
  bool done_ = false;
  bool plain_ = false;  // not animated: each text is a line of its own
  std::jthread thread_;
};

class Printer {
 public:
  // Writes to `fd`; animates spinners when `fd` is a terminal.
  explicit Printer(int fd);

  // The printer of standard output that the setup tools share.
  static Printer& Default();

  void SetEnabled(bool enabled);
  bool Enabled() const;
  void SetStyled(bool styled);
  void SetAnimated(bool animated);

  void Section(std::string_view text);
  void Success(std::string_view text);
  void Error(std::string_view text);
  void Info(std::string_view text);
  void Warning(std::string_view text);
  // A prefixed line with a label of one's own: " <label> " in `label_style`, the text in
  // `text_style`.
  void Prefixed(std::string_view label, std::string_view label_style, std::string_view text,
                std::string_view text_style);
  // A plain line, the text in `text_style` (or unstyled when empty).
  void Line(std::string_view text, std::string_view text_style = {});

  std::unique_ptr<Spinner> StartSpinner(std::string text);

  // `text` wrapped in the escape sequences of `codes` (unchanged when styling is off).
  std::string Styled(std::string_view text, std::string_view codes) const;

 private:
  friend class Spinner;
  void Write(std::string_view bytes);  // when enabled
  bool Animated() const;

  int fd_;
  mutable std::mutex mu_;
  bool enabled_ = true;
  bool styled_ = true;
  bool animated_;
};

}  // namespace hx::setup
