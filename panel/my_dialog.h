// panel/my_dialog.h: the control panel's main window.
//
// One dialog with the panel's version and the web server's ports, the portal links and a row per
// server component (component_rows.h): label, status text, Start and Stop buttons, and its
// Install (or Make Service) and Config links; below them the miscellaneous and help links. One
// static event table binds each button and link to the member named On + key + action, the
// status timer to OnStatusTimer and the window's close to OnClose.
//
// Each handler runs the routine registered for its name (SetRoutine), inside the handler guard:
// an exception that escapes a routine is logged and dropped, so no failure ends the panel. A
// handler without a routine does nothing.
//
// The status timer fires every `status_interval` (7000 ms) from construction on; the first pass
// comes with its first tick. Until then every row reads "Waiting..............." with both of
// its buttons disabled.
//
// Thread-safety: the GUI thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "panel/component_rows.h"
#include "panel/row_steps.h"
#include "panel/status_poll.h"

class wxButton;

namespace Nelvor::Sync {

// X(key, action) for every row control's handler.
#define HX_PANEL_ROW_HANDLERS(X)                                                                  \
  X(Webserver, Start)                                                                             \
  X(Webserver, Stop) X(Webserver, Config) X(Webserver, Install) X(Database, Start)                \
      X(Database, Stop) X(Database, Config) X(Database, Install) X(CronTask, Start)               \
          X(CronTask, Stop) X(CronTask, Config) X(CronTask, Install) X(MessageQueue, Start)       \
              X(MessageQueue, Stop) X(MessageQueue, Config) X(MessageQueue, Install) X(           \
                  EventsApi, Start) X(EventsApi, Stop) X(EventsApi, Install) X(EventsApi, Config) \
                  X(NetworkShareScanner, Start) X(NetworkShareScanner, Stop) X(                   \
                      NetworkShareScanner, Install) X(NetworkShareScanner, Config) X(Etcd, Start) \
                      X(Etcd, Stop) X(Etcd, Install) X(Etcd, Config) X(AsyncOrchestrator, Start)  \
                          X(AsyncOrchestrator, Stop) X(AsyncOrchestrator, Install) X(             \
                              AsyncOrchestrator, Config) X(WebDrm, Start) X(WebDrm, Stop)         \
                              X(WebDrm, Install) X(PushService, Start) X(PushService, Stop) X(    \
                                  PushService, Install) X(PushService, Config)                    \
                                  X(NtfsHelper, Start) X(NtfsHelper, Stop) X(NtfsHelper, Install) \
                                      X(NtfsHelper, Config) X(Memcache, Start) X(Memcache, Stop)  \
                                          X(Memcache, Install) X(DocPreview, Start)               \
                                              X(DocPreview, Stop) X(DocPreview, Install)          \
                                                  X(ContentSearch, Start) X(ContentSearch, Stop)  \
                                                      X(ContentSearch, Install)

// The event each action's control raises: buttons a click, links a hyperlink event.
#define HX_PANEL_EVENT_Start wxCommandEvent
#define HX_PANEL_EVENT_Stop wxCommandEvent
#define HX_PANEL_EVENT_Install wxHyperlinkEvent
#define HX_PANEL_EVENT_Config wxHyperlinkEvent

inline constexpr std::chrono::milliseconds kStatusInterval{7000};

class MyDialog : public wxDialog, private DialogRows {
 public:
  MyDialog(wxWindow* parent, const wxString& title,
           std::chrono::milliseconds status_interval = kStatusInterval);
  ~MyDialog() override;

  // One status pass over all rows.
  void RefreshStatus() override;

  // The rows as the component handlers write them.
  DialogRows& Rows() { return *this; }

  // The routine that the handler `handler_name` ("OnDatabaseStart") runs.
  void SetRoutine(const std::string& handler_name, std::function<void()> routine);

  // The controls of a row, for the routines and the status pass.
  wxStaticText* StatusText(RowKey row) const { return rows_[Index(row)].status; }
  wxButton* StartButton(RowKey row) const { return rows_[Index(row)].start; }
  wxButton* StopButton(RowKey row) const { return rows_[Index(row)].stop; }
  wxStaticText* VersionLabel() const { return version_text_; }
  wxStaticText* PortsLabel() const { return ports_text_; }
  wxTimer* StatusTimer() const { return status_timer_; }

  std::string GetInstallCheckUrl() const;
  std::string GetAdminPortalUrl() const;
  std::string GetUserWebsiteUrl() const;

#define HX_DECLARE_ROW_HANDLER(key, action) void On##key##action(HX_PANEL_EVENT_##action& event);
  HX_PANEL_ROW_HANDLERS(HX_DECLARE_ROW_HANDLER)
#undef HX_DECLARE_ROW_HANDLER
  void OnApplicationFolder(wxHyperlinkEvent& event);
  void OnResetAdminPassword(wxHyperlinkEvent& event);
  void OnCreateSslCsr(wxHyperlinkEvent& event);
  void OnInstallSslCert(wxHyperlinkEvent& event);
  void OnStatusTimer(wxTimerEvent& event);
  void OnClose(wxCloseEvent& event);

 private:
  struct RowControls {
    wxStaticText* status = nullptr;
    wxButton* start = nullptr;
    wxButton* stop = nullptr;
  };
  static int Index(RowKey row) { return static_cast<int>(row); }

  void Dispatch(const char* handler_name);
  void SetVersionText();
  void SetPortsText();

  // DialogRows
  void SetStatusText(RowKey row, const std::string& text) override;
  void EnableStart(RowKey row, bool enable) override;
  void EnableStop(RowKey row, bool enable) override;

  std::array<RowControls, kRowCount> rows_{};
  wxStaticText* version_text_ = nullptr;
  wxStaticText* ports_text_ = nullptr;
  wxTimer* status_timer_ = nullptr;
  std::map<std::string, std::function<void()>> routines_;

  wxDECLARE_EVENT_TABLE();
};

}  // namespace Nelvor::Sync
