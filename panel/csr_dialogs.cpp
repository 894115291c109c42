#include "panel/csr_dialogs.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "os/program_names.h"
#include "os/windows_command_line.h"
#include "panel/app_folder_links.h"
#include "panel/dialog_forms.h"
#include "panel/install_root.h"
#include "panel/key_files.h"
#include "panel/my_dialog.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

constexpr char kFailed[] = "Failed to Create SSL CSR ";

// Text of a text field; the fields are already UTF-8 here, where a Win32 side converts the
// five texts after the country to the narrow code page.
std::string Utf8(const wxTextCtrl* ctrl) { return ctrl->GetValue().utf8_string(); }

// The first failed check's message, or empty.
std::string FirstInvalidField(const CsrFields& f) {
  if (f.country.size() != 2)
    return "Invalid Country. Country code should be exactly 2 letters long.";
  if (f.state.empty()) return "Invalid State";
  if (f.city.empty()) return "Invalid City";
  if (f.company.empty()) return "Invalid Company";
  if (f.unit.empty()) return "Invalid OU";
  if (f.domain.empty()) return "Invalid Domain";
  return {};
}

bool Exists(const std::string& panel_path) {
  return Poco::File(hx::winpath::ToNative(panel_path)).exists();
}

// Runs OpenSSL to its end, both outputs read and discarded; its exit code.
int RunOpenSsl(const std::string& program, const std::vector<std::string>& args) {
  Pipe output;
  Pipe error;
  ProcessHandle process = LaunchProcess(program, args, nullptr, &output, &error, "");
  (void)DrainOutputDiscardingErrors(output.ReadEnd(), error.ReadEnd());
  return process.Wait();
}

}  // namespace

std::optional<std::string> GenerateCsr(const std::string& root, const CsrFields& f) {
  if (const std::string invalid = FirstInvalidField(f); !invalid.empty()) {
    ShowBox("Error!", invalid);
    return std::nullopt;
  }
  const std::string subject = "/C=" + f.country + "/ST=" + f.state + "/L=" + f.city +
                              "/O=" + f.company + "/OU=" + f.unit + "/CN=" + f.domain;
  const std::string program = root + "\\apache\\bin\\openssl.exe";
  {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(hx::compat::Utf8Path(hx::os::NativeProgramPath(program)),
                                          ec)) {
      ShowBox("Error!", "Open SSL Binary doesn't exist, can't create CSR!");
      return std::nullopt;
    }
  }
  try {
    const std::string request = root + "\\htdocs\\config\\server.csr";
    const std::string key = root + "\\htdocs\\config\\server.key";
    using hx::os::QuoteWindowsArgOnBlank;
    const std::vector<std::string> args{
        "req",     "-nodes",
        "-newkey", "rsa:2048",
        "-keyout", QuoteWindowsArgOnBlank(hx::winpath::ToNative(key)),
        "-out",    QuoteWindowsArgOnBlank(hx::winpath::ToNative(request)),
        "-subj",   hx::os::EncloseWindowsArg(subject)};
    Poco::Environment::set("OPENSSL_CONF",
                           hx::winpath::ToNative(root + "\\apache\\conf\\openssl.cnf"));
    // A key left by an earlier run is closed to others before it is rewritten in place.
    (void)RestrictToOwner(hx::winpath::ToNative(key));
    const int exit_code = RunOpenSsl(QuoteWindowsArgOnBlank(program), args);
    (void)RestrictToOwner(hx::winpath::ToNative(key));
    if (exit_code != 0) {
      ShowBox("Failed", kFailed + std::to_string(exit_code));
      return std::nullopt;
    }
    if (!Exists(request)) {
      ShowBox("Error!", "Failed to create C file");
      return std::nullopt;
    }
    if (!Exists(key)) {
      ShowBox("Error!", "Failed to create Key file");
      return std::nullopt;
    }
    std::ifstream in(hx::compat::Utf8Path(hx::winpath::ToNative(request)), std::ios::binary);
    if (!in) {
      ShowBox("Error!", "Failed to read CSR file");
      return std::nullopt;
    }
    ShowBox("Success!",
            "Copy the generated CSR and submit to the SSL provider so they can issue SSL "
            "Certificate. \r\n\r\nCSR file saved to " +
                request + "\r\nPrivate Key file saved to " + key);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  } catch (const Poco::Exception& e) {
    ShowBox("Failed", kFailed + std::string(e.name()));
  } catch (...) {
    ShowBox("Failed", kFailed);
  }
  return std::nullopt;
}

void OnCreateSslCsr() {
  auto* dialog = new WxNewCSRDialog(InstallRoot(), MainDialog());
  (void)dialog->ShowModal();
  dialog->Destroy();
}

// --- New CSR dialog -------------------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(WxNewCSRDialog, wxDialog);

wxBEGIN_EVENT_TABLE(WxNewCSRDialog, wxDialog) EVT_BUTTON(wxID_OK, WxNewCSRDialog::OnGenerateCsr)
    wxEND_EVENT_TABLE()

        WxNewCSRDialog::WxNewCSRDialog(const std::string& root, wxWindow* parent, wxWindowID id,
                                       const wxString& caption, const wxPoint& pos,
                                       const wxSize& size, long style)
    : m_root(root) {
  Create(parent, id, caption, pos, size, style);
}

bool WxNewCSRDialog::Create(wxWindow* parent, wxWindowID id, const wxString&, const wxPoint& pos,
                            const wxSize& size, long style) {
  wxDialog::Create(parent, id, "New CSR", pos, size, style);
  CreateControls();
  Centre();
  return true;
}

void WxNewCSRDialog::CreateControls() {
  auto* box = new wxBoxSizer(wxVERTICAL);
  AddFormHeading(this, box, "New CSR for SSL Certificate");
  wxFlexGridSizer* grid = NewFormGrid();
  m_countryCtrl = AddFormRow(this, grid, "Country Name (2 Letter Code, e.g. US):", 29501);
  m_stateCtrl = AddFormRow(this, grid, "State (e.g. Texas):", 29503);
  m_cityCtrl = AddFormRow(this, grid, "City (e.g. Austin):", 29502);
  m_companyCtrl = AddFormRow(this, grid, "Company Name (e.g. Ambrask Inc):", 29504);
  m_unitCtrl = AddFormRow(this, grid, "Organizational Unit (e.g. IT):", 29505);
  m_domainCtrl = AddFormRow(this, grid, "Domain Name (e.g. files.example.org):", 29506);
  box->Add(grid, 0);
  AddFormButtons(this, box, "Generate CSR");
  FinishForm(this, box);
}

CsrFields WxNewCSRDialog::Fields() const {
  return {Utf8(m_countryCtrl), Utf8(m_stateCtrl), Utf8(m_cityCtrl),
          Utf8(m_companyCtrl), Utf8(m_unitCtrl),  Utf8(m_domainCtrl)};
}

void WxNewCSRDialog::OnGenerateCsr(wxCommandEvent&) {
  const auto request = GenerateCsr(m_root, Fields());
  if (!request) return;
  auto* display = new WxCSRDisplayDialog(*request, this, kNewCsrDialogId);
  (void)display->ShowModal();
  display->Destroy();
}

// --- display dialog -------------------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(WxCSRDisplayDialog, wxDialog);

wxBEGIN_EVENT_TABLE(WxCSRDisplayDialog, wxDialog) EVT_BUTTON(wxID_OK, WxCSRDisplayDialog::OnOk)
    wxEND_EVENT_TABLE()

        WxCSRDisplayDialog::WxCSRDisplayDialog(const std::string& csr_text, wxWindow* parent,
                                               wxWindowID id, const wxString& caption,
                                               const wxPoint& pos, const wxSize& size, long style)
    : m_csrText(csr_text) {
  Create(parent, id, caption, pos, size, style);
}

bool WxCSRDisplayDialog::Create(wxWindow* parent, wxWindowID id, const wxString&,
                                const wxPoint& pos, const wxSize& size, long style) {
  wxDialog::Create(parent, id, "Generated Certificate Signing Request (CSR)", pos, size, style);
  CreateControls();
  Centre();
  return true;
}

void WxCSRDisplayDialog::CreateControls() {
  auto* box = new wxBoxSizer(wxVERTICAL);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  m_csrTextCtrl = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(650, 400),
                                 wxTE_MULTILINE);
  inner->Add(m_csrTextCtrl, 1, wxALL | wxEXPAND, 5);
  box->Add(inner, 0, wxALL, 10);
  m_csrTextCtrl->AppendText(wxString::FromUTF8(m_csrText));
  SetSizer(box);
  box->Fit(this);
}

void WxCSRDisplayDialog::OnOk(wxCommandEvent&) { EndModal(wxID_OK); }

}  // namespace Nelvor::Sync
