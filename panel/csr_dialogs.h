// panel/csr_dialogs.h: the New CSR dialog and the dialog that shows the generated request.
//
// "Create SSL CSR" opens WxNewCSRDialog (OnCreateSslCsr). Its "Generate CSR" button checks the
// six fields, then runs the install root's apache\bin\openssl.exe ("req -nodes -newkey rsa:2048")
// with OPENSSL_CONF set in the panel's environment to apache\conf\openssl.cnf, writing
// htdocs\config\server.key and server.csr (replacing both). A run that exits with a non-zero code
// is reported as "Failed to Create SSL CSR " and its code, and no earlier file is presented. After
// a run that succeeded the request is shown in WxCSRDisplayDialog. The key is left readable by
// its owner only (key_files.h). The New CSR dialog stays open until Cancel or its close box.
//
// GenerateCsr is the button's work without the display dialog: it shows every box itself and
// returns the request's text when the display dialog is to follow.
//
// Thread-safety: the GUI thread only; OpenSSL runs synchronously, without a time limit.
#pragma once

#include <wx/dialog.h>

#include <optional>
#include <string>

class wxTextCtrl;

namespace Nelvor::Sync {

struct CsrFields {
  std::string country;
  std::string state;
  std::string city;
  std::string company;
  std::string unit;
  std::string domain;
};

std::optional<std::string> GenerateCsr(const std::string& root, const CsrFields& fields);

// The main dialog's "Create SSL CSR" link.
void OnCreateSslCsr();

inline constexpr int kNewCsrDialogId = 29500;

class WxNewCSRDialog : public wxDialog {
 public:
  WxNewCSRDialog() = default;
  WxNewCSRDialog(const std::string& root, wxWindow* parent, wxWindowID id = kNewCsrDialogId,
                 const wxString& caption = wxEmptyString, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize,
                 long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style);
  void CreateControls();
  void OnGenerateCsr(wxCommandEvent& event);

  CsrFields Fields() const;

 private:
  std::string m_root;
  wxTextCtrl* m_countryCtrl = nullptr;
  wxTextCtrl* m_stateCtrl = nullptr;
  wxTextCtrl* m_cityCtrl = nullptr;
  wxTextCtrl* m_companyCtrl = nullptr;
  wxTextCtrl* m_unitCtrl = nullptr;
  wxTextCtrl* m_domainCtrl = nullptr;

  wxDECLARE_DYNAMIC_CLASS(WxNewCSRDialog);
  wxDECLARE_EVENT_TABLE();
};

class WxCSRDisplayDialog : public wxDialog {
 public:
  WxCSRDisplayDialog() = default;
  WxCSRDisplayDialog(const std::string& csr_text, wxWindow* parent, wxWindowID id = kNewCsrDialogId,
                     const wxString& caption = wxEmptyString,
                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                     long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style);
  void CreateControls();
  void OnOk(wxCommandEvent& event);

  wxTextCtrl* TextCtrl() const { return m_csrTextCtrl; }

 private:
  std::string m_csrText;
  wxTextCtrl* m_csrTextCtrl = nullptr;

  wxDECLARE_DYNAMIC_CLASS(WxCSRDisplayDialog);
  wxDECLARE_EVENT_TABLE();
};

}  // namespace Nelvor::Sync
