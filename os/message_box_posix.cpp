// os/message_box_posix.cpp: the error box written to standard error.
#include <unistd.h>

#include <cerrno>

#include "os/message_box.h"

namespace hx::os {
namespace {

class PosixErrorBox final : public ErrorBox {
 public:
  void Show(const std::string& caption, const std::string& text) override {
    const std::string out = ErrorBoxText(caption, text);
    // One write for the whole box where the system allows it, so that boxes do not interleave.
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to show it
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

ErrorBox& DefaultErrorBox() {
  static PosixErrorBox box;
  return box;
}

}  // namespace hx::os
