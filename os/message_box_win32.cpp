// os/message_box_win32.cpp: the error box as a modal message box.
#include <windows.h>

#include "os/message_box.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

class Win32ErrorBox final : public ErrorBox {
 public:
  void Show(const std::string& caption, const std::string& text) override {
    ::MessageBoxW(nullptr, win32::Wide(text).c_str(), win32::Wide(caption).c_str(),
                  MB_OK | MB_ICONERROR);
  }
};

}  // namespace

ErrorBox& DefaultErrorBox() {
  static Win32ErrorBox box;
  return box;
}

}  // namespace hx::os
