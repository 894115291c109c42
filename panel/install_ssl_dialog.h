// panel/install_ssl_dialog.h: the dialog that installs an issued SSL certificate and its key.
//
// "Install SSL Cert" opens WxInstallSSLDialog (OnInstallSslCert). The user picks a certificate,
// a private key (offered: htdocs\config\server.key, when it exists) and optionally an
// intermediate certificate. "Install Certificates" checks that the certificate and key are PEM
// text, asks, then keeps dated copies of the web server's apache\conf\ssl.crt\server.crt and
// apache\conf\ssl.key\server.key ("server.crt_2024-05-01-13-02-09", one time stamp for both),
// copies the chosen files over them and appends the intermediate certificate to the installed
// certificate unless it holds it already. The installed key and its copies are left readable by
// their owner only (key_files.h). The web server is not restarted. Every failure shows its box
// and leaves the dialog open, with whatever copies were made before it.
//
// InstallCertificates is the button's work without the dialog: true when installed (the dialog
// then closes).
//
// Thread-safety: the GUI thread only.
#pragma once

#include <wx/dialog.h>

#include <string>

class wxTextCtrl;

namespace Nelvor::Sync {

// Copies `source` onto `target`, replacing it; false on any failure, not reported.
bool TryCopyFile(const std::string& source, const std::string& target);

// `certificate`, `key` and `intermediate` are paths of this machine; `root` the install root.
bool InstallCertificates(const std::string& root, const std::string& certificate,
                         const std::string& key, const std::string& intermediate);

// The main dialog's "Install SSL Cert" link.
void OnInstallSslCert();

inline constexpr int kInstallSslDialogId = 28500;

class WxInstallSSLDialog : public wxDialog {
 public:
  WxInstallSSLDialog() = default;
  WxInstallSSLDialog(const std::string& root, wxWindow* parent, wxWindowID id = kInstallSslDialogId,
                     const wxString& caption = wxEmptyString,
                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                     long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style);
  void CreateControls();
  void OnSelectCertificate(wxCommandEvent& event);
  void OnSelectPrivateKey(wxCommandEvent& event);
  void OnSelectIntermediate(wxCommandEvent& event);
  void OnInstallCertificates(wxCommandEvent& event);

 private:
  std::string m_root;
  wxTextCtrl* m_certPathCtrl = nullptr;
  wxTextCtrl* m_keyPathCtrl = nullptr;
  wxTextCtrl* m_chainPathCtrl = nullptr;

  wxDECLARE_DYNAMIC_CLASS(WxInstallSSLDialog);
  wxDECLARE_EVENT_TABLE();
};

}  // namespace Nelvor::Sync
