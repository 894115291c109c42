#include "panel/install_ssl_dialog.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "os/file_identity.h"
#include "panel/dialog_forms.h"
#include "panel/install_root.h"
#include "panel/key_files.h"
#include "panel/my_dialog.h"
#include "panel/panel_system.h"
#include "panel/row_steps.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;

bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(hx::compat::Utf8Path(path), ec);
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(hx::compat::Utf8Path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  ::localtime_s(&local, &now);
#else
  ::localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local);
  return text;
}

// A key copy: the copy, then closed to all but its owner (a copy that stays open counts as
// failed).
bool TryCopyKeyFile(const std::string& source, const std::string& target) {
  return TryCopyFile(source, target) && RestrictToOwner(target);
}

bool Fail(const std::string& text) {
  ShowBox("Error!", text);
  return false;
}

// The chosen file, when the user confirms one.
void ChooseInto(wxTextCtrl* field, const std::string& caption, const std::string& wildcard) {
  const auto chosen = PanelSystem().screen->ChooseFile(caption, wildcard);
  if (chosen && !chosen->empty()) field->SetValue(wxString::FromUTF8(*chosen));
}

}  // namespace

// The C++ library's copy over an existing file fails on Windows, where it takes any two files of
// a drive for one (its stat has no file id): the copy is POCO's, and a file onto itself, which
// the copy would empty, is told by the file system's own identity.
bool TryCopyFile(const std::string& source, const std::string& target) {
  hx::os::FileIdentity& identity = hx::os::DefaultFileIdentity();
  const auto from = identity.Of(source);
  if (!from) return false;
  if (const auto to = identity.Of(target); to && *to == *from) return false;
  try {
    Poco::File(source).copyTo(target);
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

bool InstallCertificates(const std::string& root, const std::string& certificate,
                         const std::string& key, const std::string& intermediate) {
  if (!IsFile(certificate)) return Fail("Invalid SSL Certificate Path Specified");
  const auto certificate_text = ReadWhole(certificate);
  if (!certificate_text) return Fail("Unable to read SSL Certificate");
  if (!IsFile(key)) return Fail("Invalid SSL Private Key Path Specified");
  const auto key_text = ReadWhole(key);
  if (!key_text) return Fail("Unable to read SSL Private Key");
  if (!certificate_text->contains("-----BEGIN CERTIFICATE-----"))
    return Fail("Invalid SSL Certificate file. File should be PEM ASCII format (base64 encoded)");
  if (!key_text->contains("-----BEGIN PRIVATE KEY-----") &&
      !key_text->contains("-----BEGIN RSA PRIVATE KEY-----"))
    return Fail("Invalid SSL Private Key. File should be PEM ASCII format (base64 encoded)");
  if (!PanelSystem().screen->AskYesNo("Confirm Installation",
                                      "Install the provided SSL certificate and key?",
                                      BoxIcon::Question))
    return false;

  const std::string stamp = TimeStamp();
  const std::string installed_cert =
      hx::winpath::ToNative(root + "\\apache\\conf\\ssl.crt\\server.crt");
  const std::string installed_key =
      hx::winpath::ToNative(root + "\\apache\\conf\\ssl.key\\server.key");
  if (!TryCopyFile(installed_cert, installed_cert + "_" + stamp))
    return Fail("Failed to backup SSL Cert");
  if (!TryCopyKeyFile(installed_key, installed_key + "_" + stamp))
    return Fail("Failed to backup SSL Private Key");
  if (!TryCopyFile(certificate, installed_cert)) return Fail("Failed to copy SSL Cert");
  if (!TryCopyKeyFile(key, installed_key)) return Fail("Failed to copy SSL Private Key");

  if (!intermediate.empty()) {
    const auto chain_text = IsFile(intermediate) ? ReadWhole(intermediate) : std::nullopt;
    if (!chain_text) return Fail("Failed to read Intermediate certificate..");
    const auto installed_text = IsFile(installed_cert) ? ReadWhole(installed_cert) : std::nullopt;
    if (!installed_text) return Fail("Failed to read SSL certificate..");
    if (!installed_text->contains(*chain_text)) {
      std::ofstream out(hx::compat::Utf8Path(installed_cert), std::ios::binary | std::ios::trunc);
      out << *installed_text << "\r\n\r\n" << *chain_text;
      out.close();
      if (!out)
        return Fail("Failed to write the Intermediate certificate into the SSL certificate " +
                    installed_cert);
    }
  }
  ShowBox("Installed OK!",
          "Installed new SSL Certificate and Private Key File, please restart Apache Web Server");
  return true;
}

void OnInstallSslCert() {
  auto* dialog = new WxInstallSSLDialog(InstallRoot(), MainDialog());
  (void)dialog->ShowModal();
  dialog->Destroy();
}

wxIMPLEMENT_DYNAMIC_CLASS(WxInstallSSLDialog, wxDialog);

wxBEGIN_EVENT_TABLE(WxInstallSSLDialog,
                    wxDialog) EVT_BUTTON(wxID_OK, WxInstallSSLDialog::OnInstallCertificates)
    EVT_BUTTON(28503, WxInstallSSLDialog::OnSelectCertificate)
        EVT_BUTTON(28504, WxInstallSSLDialog::OnSelectPrivateKey)
            EVT_BUTTON(28506, WxInstallSSLDialog::OnSelectIntermediate) wxEND_EVENT_TABLE()

                WxInstallSSLDialog::WxInstallSSLDialog(const std::string& root, wxWindow* parent,
                                                       wxWindowID id, const wxString& caption,
                                                       const wxPoint& pos, const wxSize& size,
                                                       long style)
    : m_root(root) {
  Create(parent, id, caption, pos, size, style);
}

bool WxInstallSSLDialog::Create(wxWindow* parent, wxWindowID id, const wxString&,
                                const wxPoint& pos, const wxSize& size, long style) {
  wxDialog::Create(parent, id, "Install SSL Certificate", pos, size, style);
  CreateControls();
  Centre();
  const std::string offered = m_root + "\\htdocs\\config\\server.key";
  std::error_code ec;
  if (fs::exists(hx::compat::Utf8Path(hx::winpath::ToNative(offered)), ec))
    m_keyPathCtrl->SetValue(wxString::FromUTF8(hx::winpath::ToNative(offered)));
  return true;
}

void WxInstallSSLDialog::CreateControls() {
  auto* box = new wxBoxSizer(wxVERTICAL);
  AddFormHeading(this, box, "Install SSL Certificates");
  wxFlexGridSizer* grid = NewFormGrid();
  m_certPathCtrl = AddFormRow(this, grid, "SSL Certificate File:", 28501, 28503);
  m_keyPathCtrl = AddFormRow(this, grid, "SSL Private Key File:", 28502, 28504);
  m_chainPathCtrl = AddFormRow(this, grid, "SSL Intermediate Certificate File:", 28505, 28506);
  box->Add(grid, 0);
  AddFormButtons(this, box, "Install Certificates");
  FinishForm(this, box);
}

void WxInstallSSLDialog::OnSelectCertificate(wxCommandEvent&) {
  ChooseInto(m_certPathCtrl, "Choose SSL Certificate", wxFileSelectorDefaultWildcardStr);
}

void WxInstallSSLDialog::OnSelectPrivateKey(wxCommandEvent&) {
  ChooseInto(m_keyPathCtrl, "Choose SSL Private Key", "Key Files (*.key)|*.key");
}

void WxInstallSSLDialog::OnSelectIntermediate(wxCommandEvent&) {
  ChooseInto(m_chainPathCtrl, "Choose SSL Intermediate Cert File",
             wxFileSelectorDefaultWildcardStr);
}

void WxInstallSSLDialog::OnInstallCertificates(wxCommandEvent&) {
  // The fields are UTF-8 paths here, where a Win32 side converts them to the narrow code page.
  if (InstallCertificates(m_root, m_certPathCtrl->GetValue().utf8_string(),
                          m_keyPathCtrl->GetValue().utf8_string(),
                          m_chainPathCtrl->GetValue().utf8_string()))
    EndModal(wxID_OK);
}

}  // namespace Nelvor::Sync
