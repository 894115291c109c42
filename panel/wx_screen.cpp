#include <wx/busyinfo.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include <thread>

#include "panel/install_root.h"
#include "panel/my_dialog.h"
#include "panel/screen.h"

namespace Nelvor::Sync {
namespace {

long IconStyle(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Warning:
      return wxICON_WARNING;
    case BoxIcon::Error:
      return wxICON_ERROR;
    case BoxIcon::Question:
      return wxICON_QUESTION;
    case BoxIcon::Information:
      break;
  }
  return wxICON_INFORMATION;
}

class WxBusyWindow final : public BusyWindow {
 public:
  explicit WxBusyWindow(const std::string& text) : info_(wxString::FromUTF8(text)) {}

 private:
  wxBusyInfo info_;
};

}  // namespace

void WxScreen::MessageBox(const std::string& caption, const std::string& text, BoxIcon icon) {
  wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption), wxOK | IconStyle(icon),
               nullptr);
}

bool WxScreen::AskYesNo(const std::string& caption, const std::string& text, BoxIcon icon) {
  return wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption),
                      wxYES_NO | IconStyle(icon), nullptr) == wxYES;
}

std::optional<std::string> WxScreen::AskText(const std::string& caption, const std::string& prompt,
                                             const std::string& value) {
  // Parented to the main dialog and centred on it.
  wxTextEntryDialog dialog(MainDialog(), wxString::FromUTF8(prompt), wxString::FromUTF8(caption),
                           wxString::FromUTF8(value), wxTextEntryDialogStyle);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return dialog.GetValue().utf8_string();
}

std::optional<std::string> WxScreen::ChooseFile(const std::string& caption,
                                                const std::string& wildcard) {
  wxFileDialog dialog(nullptr, wxString::FromUTF8(caption), wxEmptyString, wxEmptyString,
                      wxString::FromUTF8(wildcard), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return dialog.GetPath().utf8_string();
}

std::unique_ptr<BusyWindow> WxScreen::ShowBusy(const std::string& text) {
  return std::make_unique<WxBusyWindow>(text);
}

void WxScreen::SafeYield() { wxSafeYield(); }

void WxScreen::Pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

}  // namespace Nelvor::Sync
