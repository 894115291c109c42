// os/shell_opener_posix.cpp
#include "os/launch_support.h"
#include "os/process_launcher.h"
#include "os/shell_opener.h"

namespace hx::os {

namespace {

class XdgShellOpener final : public ShellOpener {
 public:
  hx::Status Open(const std::string& target) override { return Run(target); }
  // xdg-open gives a text file to the desktop's text editor.
  hx::Status OpenInTextEditor(const std::string& path) override { return Run(path); }

 private:
  static hx::Status Run(const std::string& target) {
    auto program = internal::ResolveProgram("xdg-open");
    if (!program) return hx::Fail(hx::wrap(program.error(), "open \"" + target + "\""));
    LaunchOptions options;
    options.program = *program;
    options.args = {target.starts_with('-') ? "./" + target : target};
    options.stdout_stream = StdStream::Null();
    options.stderr_stream = StdStream::Null();
    options.detached = true;
    auto child = DefaultProcessLauncher().Launch(options);
    if (!child) return hx::Fail(hx::wrap(child.error(), "open \"" + target + "\""));
    return {};  // dropping the handle leaves it running and reaps it when it ends
  }
};

}  // namespace

ShellOpener& DefaultShellOpener() {
  static XdgShellOpener* opener = new XdgShellOpener();
  return *opener;
}

}  // namespace hx::os
