// os/message_box.cpp: the text form of an error box, the same on every platform.
#include "os/message_box.h"

namespace hx::os {

std::string ErrorBoxText(const std::string& caption, const std::string& text) {
  std::string out = caption + "\n" + text;
  if (out.back() != '\n') out += '\n';
  return out;
}

}  // namespace hx::os
