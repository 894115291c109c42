/*
 * Builds the main window from the table of component rows and passes its events on. A click
 * arrives by control id through the event table at a thin handler, which gives its own name to
 * Dispatch; Dispatch runs the routine that SetRoutine stored under that name, so the window itself
 * holds no component logic. A repeating timer starts the status pass. Status texts and buttons are
 * changed through SetStatusText, EnableStart and EnableStop, which find the controls in rows_.
 */
#include "panel/my_dialog.h"

#include <wx/button.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>

#include "panel/dialog_texts.h"
#include "panel/handler_steps.h"
#include "panel/panel_log.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

// The help links' targets.
constexpr char kDocumentationUrl[] = "https://support.example.com/docs";
constexpr char kContactSupportUrl[] = "https://support.example.com/portal";
constexpr char kDemoTrainingUrl[] = "https://www.example.com/contact";

const int kCellFlags = wxEXPAND | wxALL;
constexpr int kBorder = 5;

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(MyDialog, wxDialog)
  EVT_BUTTON(20007, MyDialog::OnWebserverStart)
  EVT_BUTTON(20008, MyDialog::OnWebserverStop)
  EVT_HYPERLINK(20019, MyDialog::OnWebserverConfig)
  EVT_HYPERLINK(20021, MyDialog::OnWebserverInstall)
  EVT_BUTTON(20010, MyDialog::OnDatabaseStart)
  EVT_BUTTON(20011, MyDialog::OnDatabaseStop)
  EVT_HYPERLINK(20020, MyDialog::OnDatabaseConfig)
  EVT_HYPERLINK(20022, MyDialog::OnDatabaseInstall)
  EVT_BUTTON(20026, MyDialog::OnCronTaskStart)
  EVT_BUTTON(20027, MyDialog::OnCronTaskStop)
  EVT_HYPERLINK(20028, MyDialog::OnCronTaskConfig)
  EVT_HYPERLINK(20029, MyDialog::OnCronTaskInstall)
  EVT_BUTTON(20041, MyDialog::OnMessageQueueStart)
  EVT_BUTTON(20042, MyDialog::OnMessageQueueStop)
  EVT_HYPERLINK(20044, MyDialog::OnMessageQueueConfig)
  EVT_HYPERLINK(20043, MyDialog::OnMessageQueueInstall)
  EVT_BUTTON(20057, MyDialog::OnEventsApiStart)
  EVT_BUTTON(20058, MyDialog::OnEventsApiStop)
  EVT_HYPERLINK(20056, MyDialog::OnEventsApiInstall)
  EVT_HYPERLINK(20059, MyDialog::OnEventsApiConfig)
  EVT_BUTTON(20053, MyDialog::OnNetworkShareScannerStart)
  EVT_BUTTON(20054, MyDialog::OnNetworkShareScannerStop)
  EVT_HYPERLINK(20052, MyDialog::OnNetworkShareScannerInstall)
  EVT_HYPERLINK(20055, MyDialog::OnNetworkShareScannerConfig)
  EVT_BUTTON(20061, MyDialog::OnEtcdStart)
  EVT_BUTTON(20062, MyDialog::OnEtcdStop)
  EVT_HYPERLINK(20060, MyDialog::OnEtcdInstall)
  EVT_HYPERLINK(20063, MyDialog::OnEtcdConfig)
  EVT_BUTTON(20065, MyDialog::OnAsyncOrchestratorStart)
  EVT_BUTTON(20066, MyDialog::OnAsyncOrchestratorStop)
  EVT_HYPERLINK(20064, MyDialog::OnAsyncOrchestratorInstall)
  EVT_HYPERLINK(20067, MyDialog::OnAsyncOrchestratorConfig)
  EVT_BUTTON(20050, MyDialog::OnWebDrmStart)
  EVT_BUTTON(20051, MyDialog::OnWebDrmStop)
  EVT_HYPERLINK(20049, MyDialog::OnWebDrmInstall)
  EVT_BUTTON(20046, MyDialog::OnPushServiceStart)
  EVT_BUTTON(20047, MyDialog::OnPushServiceStop)
  EVT_HYPERLINK(20045, MyDialog::OnPushServiceInstall)
  EVT_HYPERLINK(20048, MyDialog::OnPushServiceConfig)
  EVT_BUTTON(20016, MyDialog::OnNtfsHelperStart)
  EVT_BUTTON(20017, MyDialog::OnNtfsHelperStop)
  EVT_HYPERLINK(20039, MyDialog::OnNtfsHelperInstall)
  EVT_HYPERLINK(20040, MyDialog::OnNtfsHelperConfig)
  EVT_BUTTON(20024, MyDialog::OnMemcacheStart)
  EVT_BUTTON(20025, MyDialog::OnMemcacheStop)
  EVT_HYPERLINK(20023, MyDialog::OnMemcacheInstall)
  EVT_BUTTON(20036, MyDialog::OnDocPreviewStart)
  EVT_BUTTON(20037, MyDialog::OnDocPreviewStop)
  EVT_HYPERLINK(20035, MyDialog::OnDocPreviewInstall)
  EVT_BUTTON(20033, MyDialog::OnContentSearchStart)
  EVT_BUTTON(20034, MyDialog::OnContentSearchStop)
  EVT_HYPERLINK(20032, MyDialog::OnContentSearchInstall)
  EVT_HYPERLINK(20006, MyDialog::OnApplicationFolder)
  EVT_HYPERLINK(20038, MyDialog::OnResetAdminPassword)
  EVT_HYPERLINK(20030, MyDialog::OnCreateSslCsr)
  EVT_HYPERLINK(20031, MyDialog::OnInstallSslCert)
  EVT_TIMER(wxID_ANY, MyDialog::OnStatusTimer)
  EVT_CLOSE(MyDialog::OnClose)
wxEND_EVENT_TABLE()
// clang-format on

MyDialog::MyDialog(wxWindow* parent, const wxString& title,
                   std::chrono::milliseconds status_interval)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX) {
  // Read first, because the portal links get their addresses only once, during construction, and
  // SetPortsText shows the ports at the end.
  ReadWebServerPorts();

  // The rows are taller than the client area, and with some fonts wider too (GTK lays them out
  // wider than 600 pixels): the panel scrolls both ways, each bar shown only where needed, so
  // every row's controls can be reached.
  auto* panel = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                     wxVSCROLL | wxHSCROLL);
  panel->SetScrollRate(10, 10);
  auto* main_sizer = new wxBoxSizer(wxVERTICAL);

  // Header: title, version, ports.
  auto* header = new wxFlexGridSizer(1, 0, 0);
  auto* title_text = new wxStaticText(panel, wxID_ANY, "Harbex Control Panel");
  wxFont header_font = title_text->GetFont();
  header_font.SetPointSize(10);
  header_font.SetWeight(wxFONTWEIGHT_BOLD);
  wxFont row_font = title_text->GetFont();
  row_font.SetPointSize(8);
  row_font.SetWeight(wxFONTWEIGHT_NORMAL);
  title_text->SetFont(header_font);
  version_text_ = new wxStaticText(panel, wxID_ANY, "v: Unknown");
  version_text_->SetFont(row_font);
  ports_text_ = new wxStaticText(panel, wxID_ANY, "Webserver Ports: --");
  ports_text_->SetFont(row_font);
  // The casts give the braced list one element type, which the range-for needs. The sizer has one
  // column, so the three texts stand one below the other.
  for (wxWindow* text : {static_cast<wxWindow*>(title_text), static_cast<wxWindow*>(version_text_),
                         static_cast<wxWindow*>(ports_text_)})
    header->Add(text, 0, wxRIGHT, kBorder);
  main_sizer->Add(header, 0, kCellFlags, kBorder);

  auto label = [&](const wxString& text) {
    auto* l = new wxStaticText(panel, wxID_ANY, text);
    l->SetFont(row_font);
    return l;
  };
  // Grid sizers fill their cells in the order of adding, so an unused cell needs an empty control;
  // without it the later ones would move up one place.
  auto blank = [&] { return new wxStaticText(panel, wxID_ANY, wxEmptyString); };
  // Two kinds of links come from here. Those with wxID_ANY have no entry in the event table, so
  // the toolkit's default opens the target in the browser. Those with a fixed id and an empty
  // target are caught by the event table and run a routine instead.
  auto link = [&](int id, const wxString& text, const std::string& target) {
    return new wxHyperlinkCtrl(panel, id, text, wxString::FromUTF8(target));
  };
  auto section = [&](const wxString& text) {
    auto* t = new wxStaticText(panel, wxID_ANY, text);
    t->SetFont(header_font);
    main_sizer->Add(t, 0, kCellFlags, kBorder);
  };
  auto cell = [](wxFlexGridSizer* grid, wxWindow* w) { grid->Add(w, 0, kCellFlags, kBorder); };

  // Portal links.
  auto* portal = new wxFlexGridSizer(5, 0, 0);
  cell(portal, label("Initial Setup:"));
  portal->Add(blank(), 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
  cell(portal, link(wxID_ANY, "Install Check", GetInstallCheckUrl()));
  cell(portal, blank());
  cell(portal, blank());
  cell(portal, label("Web Portal:"));
  cell(portal, blank());
  cell(portal, link(wxID_ANY, "Admin Portal", GetAdminPortalUrl()));
  cell(portal, link(wxID_ANY, "User Website", GetUserWebsiteUrl()));
  cell(portal, blank());
  main_sizer->Add(portal, 0, kCellFlags, kBorder);

  // Component rows.
  auto rows_grid = [&](int from, int to) {
    // Covers the half-open range [from, to). Each component adds exactly six cells, one per
    // column: label, status, Start, Stop and two places for links.
    auto* grid = new wxFlexGridSizer(6, 0, 0);
    for (int i = from; i < to; ++i) {
      const ComponentRow& row = ComponentRows()[i];
      // Filled by table position here but looked up by Index(row) later, so the table's order must
      // match Index, or a status would land on another row.
      RowControls& controls = rows_[i];
      cell(grid, label(wxString::FromUTF8(std::string(row.label))));
      controls.status = new wxStaticText(panel, wxID_ANY, kWaitingFirst);
      cell(grid, controls.status);
      // The ids come from the row table and must equal the numbers in the event table above; a
      // button with another id would reach no handler when clicked.
      controls.start = new wxButton(panel, row.start_id, "Start", wxDefaultPosition,
                                    wxSize(80, 30));
      cell(grid, controls.start);
      controls.stop = new wxButton(panel, row.stop_id, "Stop", wxDefaultPosition,
                                   wxSize(80, 30));
      cell(grid, controls.stop);
      // A link place that is not used has an empty text and becomes a blank cell, which keeps the
      // count at six.
      for (const RowLink& l : {row.first_link, row.second_link}) {
        cell(grid, l.text.empty()
                       ? static_cast<wxWindow*>(blank())
                       : link(l.id, wxString::FromUTF8(std::string(l.text)), std::string()));
      }
    }
    main_sizer->Add(grid, 0, kCellFlags, kBorder);
  };
  section("Servers");
  rows_grid(0, kServerRowCount);
  section("Optional");
  // Together the two calls cover each row from 0 to kRowCount - 1 once. The loop after the timer
  // start relies on that, because it touches the buttons of all rows.
  rows_grid(kServerRowCount, kRowCount);

  section("Miscellaneous");
  auto* misc = new wxFlexGridSizer(3, 0, 0);
  cell(misc, label("Configuration:"));
  cell(misc, link(kApplicationFolderId, "Application Folder", std::string()));
  misc->Add(link(kResetAdminPasswordId, "Reset Admin Password", std::string()), 0,
            wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
  cell(misc, label("SSL:"));
  cell(misc, link(kCreateSslCsrId, "Create SSL CSR", std::string()));
  cell(misc, link(kInstallSslCertId, "Install SSL Cert", std::string()));
  main_sizer->Add(misc, 0, kCellFlags, kBorder);

  section("Technical Support");
  auto* help = new wxFlexGridSizer(5, 0, 0);
  cell(help, label("Need Help?"));
  cell(help, blank());
  cell(help, link(wxID_ANY, "Documentation", kDocumentationUrl));
  cell(help, link(wxID_ANY, "Contact Support", kContactSupportUrl));
  cell(help, link(wxID_ANY, "Demo and Training", kDemoTrainingUrl));
  main_sizer->Add(help, 0, kCellFlags, kBorder);

  panel->SetSizer(main_sizer);
  // Sets the scrollable size from what the sizer needs, so it has to follow SetSizer; without it
  // the scrollbars would not know how far the rows reach.
  panel->FitInside();
  auto* dialog_sizer = new wxBoxSizer(wxVERTICAL);
  dialog_sizer->Add(panel, 1, wxEXPAND, 0);
  SetSizer(dialog_sizer);
  SetClientSize(600, 600);
  Centre();

  // Owned by the dialog and deleted in its destructor. Its events come through the event loop, so
  // the first timed status pass runs one interval after the start and not during construction.
  status_timer_ = new wxTimer(this);
  status_timer_->Start(static_cast<int>(status_interval.count()), wxTIMER_CONTINUOUS);

  // Both buttons of a row stay disabled until something, such as a status pass, enables them, so
  // no click gets through while the state is still unknown.
  for (const ComponentRow& row : ComponentRows()) {
    EnableStart(row.key, false);
    EnableStop(row.key, false);
  }
  SetVersionText();
  SetPortsText();
}

MyDialog::~MyDialog() {
  // Withdraws the rows only when they are still this dialog's, so rows set by someone else
  // meanwhile stay in force. Without this the handlers would be left with a reference to a
  // destroyed dialog.
  if (&HandlerRows() == &Rows()) SetHandlerRows(nullptr);
  if (status_timer_ != nullptr) {
    status_timer_->Stop();
    delete status_timer_;
  }
}

void MyDialog::RefreshStatus() {
  RunGuarded("RefreshStatus", [this] { RunStatusPass(*this); });
}

// The name must be exactly the one that the handler passes to Dispatch, such as "OnMemcacheStart".
// A second call with the same name replaces the first routine.
void MyDialog::SetRoutine(const std::string& handler_name, std::function<void()> routine) {
  routines_[handler_name] = std::move(routine);
}

std::string MyDialog::GetInstallCheckUrl() const { return GetServerBaseUrl() + "/install/"; }
std::string MyDialog::GetAdminPortalUrl() const {
  return GetServerBaseUrl() + "/ui/admin/index.html";
}
std::string MyDialog::GetUserWebsiteUrl() const { return GetServerBaseUrl(); }

void MyDialog::Dispatch(const char* handler_name) {
  // A name without a routine is a quiet no-op, so a misspelt registration shows up only as a
  // control that does nothing.
  auto routine = routines_.find(handler_name);
  if (routine == routines_.end()) return;
  // A copy: the routine may replace itself.
  auto body = routine->second;
  RunGuarded(handler_name, body);
}

// Makes one handler per pair: Memcache and Start give MyDialog::OnMemcacheStart, which calls
// Dispatch("OnMemcacheStart"). Both names are built from the same tokens, so they cannot drift
// apart. The event type depends on the action alone.
#define HX_DEFINE_ROW_HANDLER(key, action) \
  void MyDialog::On##key##action(HX_PANEL_EVENT_##action&) { Dispatch("On" #key #action); }
HX_PANEL_ROW_HANDLERS(HX_DEFINE_ROW_HANDLER)
#undef HX_DEFINE_ROW_HANDLER

void MyDialog::OnApplicationFolder(wxHyperlinkEvent&) { Dispatch("OnApplicationFolder"); }
void MyDialog::OnResetAdminPassword(wxHyperlinkEvent&) { Dispatch("OnResetAdminPassword"); }
void MyDialog::OnCreateSslCsr(wxHyperlinkEvent&) { Dispatch("OnCreateSslCsr"); }
void MyDialog::OnInstallSslCert(wxHyperlinkEvent&) { Dispatch("OnInstallSslCert"); }

void MyDialog::OnStatusTimer(wxTimerEvent&) { RefreshStatus(); }

// The dialog is shown modeless, and the default close of a wxDialog would only hide it. Destroy
// deletes it once its pending events are handled.
void MyDialog::OnClose(wxCloseEvent&) { Destroy(); }

void MyDialog::SetVersionText() { version_text_->SetLabel(wxString::FromUTF8(VersionText())); }

void MyDialog::SetPortsText() {
  ports_text_->SetLabel(wxString::FromUTF8(PortsText(HttpPortText(), HttpsPortText())));
}

// FromUTF8 turns bytes that are not valid UTF-8 into an empty string, so a badly encoded text
// would clear the cell.
void MyDialog::SetStatusText(RowKey row, const std::string& text) {
  rows_[Index(row)].status->SetLabel(wxString::FromUTF8(text));
}
void MyDialog::EnableStart(RowKey row, bool enable) { rows_[Index(row)].start->Enable(enable); }
void MyDialog::EnableStop(RowKey row, bool enable) { rows_[Index(row)].stop->Enable(enable); }

}  // namespace Nelvor::Sync
