// os/message_box.h: the modal error box that tells the user why the program cannot go on.
//
// Windows: a message box with the error icon and no owner window; the call returns when the user
// closes it. POSIX has no desktop to show it on: the caption and the text go to standard error,
// each ending with a line break, and the call returns at once.
//
// Texts are UTF-8.
//
// Thread-safety: any thread; each call shows its own box.
#pragma once

#include <string>

namespace hx::os {

// (Not "MessageBox": the Windows headers take that name for a macro.)
class ErrorBox {
 public:
  virtual ~ErrorBox() = default;
  // Shows `text` under `caption` and waits until the user closes the box.
  virtual void Show(const std::string& caption, const std::string& text) = 0;
};

// The caption line and the text as the POSIX side writes them.
std::string ErrorBoxText(const std::string& caption, const std::string& text);

// The system's implementation; lives as long as the process.
ErrorBox& DefaultErrorBox();

}  // namespace hx::os
