// setup/cmd/tui/tui.h: hx-setup-tui, the interactive setup program.
//
//   hx-setup-tui [-config <path> | -c <path>]
//
// It loads the setup configuration, makes the setup modules, and then runs cycles of one form:
// choose a service (or "Exit"), choose one of its actions, confirm, run it, and answer whether
// to go on. The pages are asked through a FormRunner, so that the logic runs apart from the
// terminal; the program's runner draws them with ncurses menus.
//
// Exit codes: 0 when the user leaves (also by aborting a form, or by an interrupt or termination
// signal at any time), 1 when the process is not elevated or the configuration, the modules, a
// form or an action fail, 2 for a bad command-line option. A program that owns its console waits
// for Enter ("Press Enter to exit...") before it ends with 1.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::setup::tui {

// The user left a form with its abort key, and a form run that a signal interrupted.
inline const std::error_code kUserAborted = hx::Sentinel("user aborted");
inline const std::error_code kInterrupted = hx::Sentinel("program was interrupted");

struct Choice {
  std::string label;
  std::string value;
};

// One page: the header note above one question and its answers.
struct Page {
  std::string title;
  std::string description;
  std::string question;
  std::vector<Choice> choices;
  std::string preset;  // the value the cursor starts on
};

class FormRunner {
 public:
  virtual ~FormRunner() = default;
  // Shows the page and returns the chosen value; kUserAborted or kInterrupted, or another error
  // when the terminal fails.
  virtual hx::Result<std::string> Ask(const Page& page) = 0;
};

struct TuiIo {
  std::FILE* out = stdout;
  std::FILE* in = stdin;
  // The 200 ms pause before leaving.
  std::function<void(std::chrono::milliseconds)> pause;
};

// The cycles of the form; returns the exit code when the user leaves, or the error that ends
// the program.
hx::Result<int> runInteractive(const std::string& config_path, FormRunner& forms, const TuiIo& io);

// "Press ..." prompts: discards pending console input, prints an empty line and the prompt, and
// reads standard input up to a line feed or its end.
void waitForInput(const std::string& prompt, std::FILE* out, std::FILE* in);

// Clears the screen and its scroll-back and homes the cursor.
void clearScreen(std::FILE* out);

// The program: options, console, elevation, signal watcher, forms. Returns the exit code.
int RunTui(const std::vector<std::string>& args, FormRunner& forms);

}  // namespace hx::setup::tui
