// os/shell_opener.h: hands a URL, folder or file to the desktop, as the shell's "open" does.
//
// Open() asks the desktop to show `target` with the user's default program for it: a URL in the
// browser, a folder in the file manager, a file in its program. OpenInTextEditor() opens a text
// file in the text editor (Notepad on Windows). Neither waits for that program nor looks at how
// it fares: success means the request was handed over. On POSIX the desktop is asked through
// xdg-open, looked up in PATH at each call, which runs detached from this process, on the null
// device, and is left to end by itself; a target that begins with "-" is passed as "./<target>",
// so that it is never read as an option.
//
// Errors: kNotFound when the machine has no xdg-open (no desktop to ask), the launcher's errors
// when it cannot be started.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace hx::os {

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  virtual hx::Status Open(const std::string& target) = 0;
  virtual hx::Status OpenInTextEditor(const std::string& path) = 0;
};

// The process-wide instance of this platform.
ShellOpener& DefaultShellOpener();

}  // namespace hx::os
