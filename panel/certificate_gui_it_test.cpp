// The certificate dialogs under the test display: the New CSR dialog opened from its link makes a
// real key and request with OpenSSL and shows the request; the installation dialog opened from
// its link takes files through its "Select" buttons and installs them. Boxes and file dialogs are
// answered through a modal dialog hook; the three dialogs are saved as PNGs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "panel/component_handlers.h"
#include "panel/csr_dialogs.h"
#include "panel/install_root.h"
#include "panel/install_ssl_dialog.h"
#include "panel/my_dialog.h"
#include "panel/panel_system.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/gui_toolkit.h"
#include "pkg/testenv/testenv.h"

// Last: X11 defines names (Status, None) that the headers above use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the toolkit's events flowing while time passes; a plain sleep would leave windows
// unpainted. Yield(true) returns quietly when a yield is already under way, which matters because
// the dialog driver calls this from inside event handlers. A slow handler can stretch the wait
// beyond the given time.
void PumpFor(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(5ms);
  }
}

// Binary mode and the whole-buffer copy keep line ends as they are, which the comparison with
// "\r\n\r\n" in the installed certificate depends on. A missing file gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The window's picture from the X server, saved under `name`; false when it is one colour.
bool SaveShot(wxWindow* window, const std::string& name) {
  // Gives the window about 2 seconds (400 rounds of 5 ms) to appear, then 300 ms more to paint
  // itself.
  for (int i = 0; i < 400 && !window->IsShownOnScreen(); ++i) PumpFor(5ms);
  PumpFor(300ms);
  // Screen coordinates, because the picture is cut out of the root window; whatever covers the
  // dialog at that moment is pictured too.
  const wxRect area(window->GetScreenPosition(), window->GetSize());
  wxImage image(area.GetWidth(), area.GetHeight());
  std::set<unsigned long> colours;
  if (Display* x = XOpenDisplay(nullptr)) {
    if (XImage* shot = XGetImage(x, DefaultRootWindow(x), area.GetX(), area.GetY(), area.GetWidth(),
                                 area.GetHeight(), AllPlanes, ZPixmap)) {
      for (int py = 0; py < area.GetHeight(); ++py)
        for (int px = 0; px < area.GetWidth(); ++px) {
          // Only the low 24 bits count as colour, so pixels that differ in the top byte alone are
          // the same. 0x336699 is stored as red 0x33, green 0x66 and blue 0x99.
          const unsigned long pixel = XGetPixel(shot, px, py);
          colours.insert(pixel & 0xffffff);
          image.SetRGB(px, py, (pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
        }
      XDestroyImage(shot);
    }
    XCloseDisplay(x);
  }
  fs::create_directories(HX_PANEL_SCREENSHOTS);
  image.SaveFile(std::string(HX_PANEL_SCREENSHOTS) + "/" + name, wxBITMAP_TYPE_PNG);
  // Two colours or fewer count as blank. The set also stays empty when no display opens or no
  // image comes back, so that case gives false as well, though a file is still written.
  return colours.size() > 2;
}

// The event is processed synchronously: Press returns after the button's handler, including any
// modal dialogs the handler opened and the driver answered.
void Press(wxWindow* dialog, int id) {
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(dialog->FindWindow(id));
  dialog->ProcessWindowEvent(click);
}

// The cast is unchecked, so `id` must belong to a text control of this dialog.
void Type(wxWindow* dialog, int id, const std::string& text) {
  static_cast<wxTextCtrl*>(dialog->FindWindow(id))->SetValue(wxString::FromUTF8(text));
}

// Drives every modal dialog: boxes get OK (Yes to questions), file dialogs the next path, and the
// certificate dialogs are filled, pictured, pressed and closed.
class DialogDriver final : public wxModalDialogHook {
 public:
  // One "title / message" entry per box in the order shown, collected over the driver's whole
  // life.
  std::vector<std::string> boxes;
  // Paths for the coming file dialogs, taken from the front. A file dialog that finds the queue
  // empty is cancelled.
  std::deque<std::string> files;
  std::vector<std::string> file_captions;
  std::string shown_request;
  std::vector<std::string> blank_shots;

 protected:
  // wxWidgets calls this at the start of ShowModal. Any result but wxID_NONE becomes ShowModal's
  // result and the dialog never appears; wxID_NONE lets it run. For dialogs that must run, the
  // work is posted with CallAfter, so it is carried out by the modal loop that starts after this
  // returns.
  int Enter(wxDialog* dialog) override {
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
      boxes.push_back(box->GetTitle().utf8_string() + " / " + box->GetMessage().utf8_string());
      return (box->GetEffectiveIcon() == wxICON_QUESTION || box->HasFlag(wxYES_NO)) ? wxID_YES
                                                                                    : wxID_OK;
    }
    if (auto* chooser = dynamic_cast<wxFileDialog*>(dialog)) {
      // The file dialog's ShowModal comes here twice, through its own class and through wxDialog.
      if (chooser_pending_) return wxID_NONE;
      file_captions.push_back(chooser->GetMessage().utf8_string());
      if (files.empty()) return wxID_CANCEL;
      const std::string path = files.front();
      files.pop_front();
      // The chooser takes a path once it is on the screen.
      chooser_pending_ = true;
      // The flag is cleared first, so the next file dialog is treated as a new one. The path is
      // captured by copy because the local is gone when this runs.
      chooser->CallAfter([this, chooser, path] {
        chooser_pending_ = false;
        PumpFor(200ms);
        chooser->SetPath(wxString::FromUTF8(path));
        PumpFor(200ms);
        // The dialog may have ended while events were pumped, and EndModal is valid only for a
        // dialog that is still modal.
        if (chooser->IsModal()) chooser->EndModal(wxID_OK);
      });
      return wxID_NONE;
    }
    if (auto* csr = dynamic_cast<WxNewCSRDialog*>(dialog)) {
      csr->CallAfter([this, csr] {
        Type(csr, 29501, "US");
        Type(csr, 29503, "Texas");
        Type(csr, 29502, "Austin");
        // The double quotes inside this value make the test cover quoting on the way to OpenSSL.
        Type(csr, 29504, "Ambr \"ask\" Inc");
        Type(csr, 29505, "IT");
        Type(csr, 29506, "files.example.org");
        if (!SaveShot(csr, "new_csr_dialog.png")) blank_shots.push_back("new CSR");
        // The picture has to come before the press. The dialog is ended only after the OK handler
        // has returned.
        Press(csr, wxID_OK);
        csr->EndModal(wxID_CANCEL);
      });
      return wxID_NONE;
    }
    if (auto* display = dynamic_cast<WxCSRDisplayDialog*>(dialog)) {
      display->CallAfter([this, display] {
        // Read while the dialog is open; the test compares it with the request file later.
        shown_request = display->TextCtrl()->GetValue().utf8_string();
        if (!SaveShot(display, "csr_display_dialog.png")) blank_shots.push_back("CSR display");
        display->EndModal(wxID_OK);
      });
      return wxID_NONE;
    }
    if (auto* install = dynamic_cast<WxInstallSSLDialog*>(dialog)) {
      install->CallAfter([this, install] {
        // Each press opens a file dialog that takes one path from `files`, so the order of the
        // presses must match the order of the queue: certificate, key, intermediate.
        Press(install, 28503);
        Press(install, 28504);
        Press(install, 28506);
        if (!SaveShot(install, "install_ssl_dialog.png")) blank_shots.push_back("install");
        Press(install, wxID_OK);  // closes the dialog when installed
        // Without a final "Installed OK!" box the dialog is still open and would hold the test in
        // its modal loop, so it is cancelled here. The emptiness test guards back().
        if (boxes.empty() || !boxes.back().starts_with("Installed OK!"))
          install->EndModal(wxID_CANCEL);
      });
      return wxID_NONE;
    }
    return wxID_NONE;
  }
  void Exit(wxDialog*) override {}

 private:
  // True from the first Enter call for a file dialog until its posted work starts. It keeps the
  // second call of the same ShowModal from taking another path.
  bool chooser_pending_ = false;
};

// Returns after the link's handler has finished, with the dialogs it opened closed again. A failed
// ASSERT leaves only this helper, not the calling test.
void FollowLink(MyDialog* d, int id) {
  auto* link = dynamic_cast<wxHyperlinkCtrl*>(d->FindWindow(id));
  ASSERT_NE(link, nullptr);
  wxHyperlinkEvent event(link, id, link->GetURL());
  link->ProcessWindowEvent(event);
}

TEST(CertificateGuiTest, GenerateThenInstallThroughTheDialogs) {
  HX_REQUIRE_SERVER(display, "HX_TEST_DISPLAY");
  ASSERT_TRUE(testing::StartToolkitOnce(display));
  testing::FixtureRoot root;
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(root.Root());
  SetInstallRoot(root.Root());
  // Copied into an optional so that the end of the test can tell an unset variable from an empty
  // one.
  const char* conf = std::getenv("OPENSSL_CONF");
  const std::optional<std::string> saved_conf =
      conf ? std::optional<std::string>(conf) : std::nullopt;
  root.PlaceScript("apache\\bin\\openssl.exe", "exec openssl \"$@\"\n");
  root.Write("apache\\conf\\openssl.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
  fs::create_directories(root.Native("htdocs\\config"));
  // Old contents that the installation has to replace; the comparisons at the end would fail if
  // they survived.
  root.Write("apache\\conf\\ssl.crt\\server.crt", "old certificate");
  root.Write("apache\\conf\\ssl.key\\server.key", "old key");

  WxScreen screen;
  ScopedPanelSystem scope({nullptr, nullptr, nullptr, nullptr, nullptr, &screen});
  DialogDriver driver;
  // The hook must be in place before a link is followed, or the first modal dialog would wait for
  // a user.
  driver.Register();
  MyDialog* d = new MyDialog(nullptr, "Harbex Control Panel", 1h);
  RegisterComponentHandlers(*d);
  d->Show();
  PumpFor(300ms);

  FollowLink(d, kCreateSslCsrId);
  const std::string key = root.Native("htdocs\\config\\server.key");
  const std::string csr = root.Native("htdocs\\config\\server.csr");
  ASSERT_TRUE(fs::exists(csr));
  EXPECT_EQ(driver.shown_request, ReadAll(csr));
  EXPECT_THAT(driver.boxes, ::testing::ElementsAre(::testing::StartsWith("Success! / ")));

  // A certificate for the generated key, and an intermediate one.
  const std::string cert = root.Native("issued\\server.crt");
  const std::string chain = root.Native("issued\\chain.crt");
  fs::create_directories(root.Native("issued"));
  // The && makes the result 0 only when both certificates were made. The first is self-signed with
  // the key the dialog generated; the second gets a new key that is thrown away.
  ASSERT_EQ(std::system(("openssl req -x509 -key '" + key +
                         "' -subj /CN=files.example.org "
                         "-days 2 -out '" +
                         cert +
                         "' >/dev/null 2>&1 && openssl req -x509 "
                         "-newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=Intermediate "
                         "-days 2 -out '" +
                         chain + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  driver.files = {cert, key, chain};
  FollowLink(d, kInstallSslCertId);
  EXPECT_THAT(driver.file_captions,
              ::testing::ElementsAre("Choose SSL Certificate", "Choose SSL Private Key",
                                     "Choose SSL Intermediate Cert File"));
  // The list still holds the "Success!" box of the first half, since nothing clears it between the
  // two links.
  EXPECT_THAT(driver.boxes,
              ::testing::ElementsAre(::testing::StartsWith("Success! / "),
                                     "Confirm Installation / Install the provided SSL "
                                     "certificate and key?",
                                     "Installed OK! / Installed new SSL Certificate and Private "
                                     "Key File, please restart Apache Web Server"));
  EXPECT_EQ(ReadAll(root.Native("apache\\conf\\ssl.crt\\server.crt")),
            ReadAll(cert) + "\r\n\r\n" + ReadAll(chain));
  EXPECT_EQ(ReadAll(root.Native("apache\\conf\\ssl.key\\server.key")), ReadAll(key));
  EXPECT_TRUE(driver.blank_shots.empty()) << ::testing::PrintToString(driver.blank_shots);

  driver.Unregister();
  // Destroy may only queue a top-level window for deletion; the Yield lets the toolkit handle what
  // is pending while the screen and root still exist.
  d->Destroy();
  wxTheApp->Yield(true);
  fs::current_path(saved_cwd);
  SetInstallRoot("");
  if (saved_conf)
    ::setenv("OPENSSL_CONF", saved_conf->c_str(), 1);
  else
    ::unsetenv("OPENSSL_CONF");
}

}  // namespace
}  // namespace Nelvor::Sync
