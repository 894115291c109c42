// panel/row_steps.h: what the component rows' handlers touch besides the toolkit.
//
// - DialogRows: the rows of the main dialog as the handlers write them (status text, Start and
//   Stop buttons) plus an immediate status pass. The dialog provides it; tests record it.
// - HandlerRows / HandlerSystem: the rows and the system facility (working folder) in use;
//   HandlerScope puts others in place for as long as it lives (null keeps the current one).
// - ShowWaiting / DisableRow / WaitAndDisable: the row's "Waiting...." text and its buttons off.
// - ShowBox: a message box (caption, text, icon; information by default).
// - SetWorkingFolder: the process's working folder to a panel path; false when that fails.
// - EndFirstProcess: ends the first running process of an image name; when ending fails, the
//   box "Failed" / `failure_text`; then a pause of 1500 ms and a safe yield, found or not.
// Thread-safety: the GUI thread only.
#pragma once

#include <string>

#include "os/system_info.h"
#include "panel/component_rows.h"
#include "panel/screen.h"
#include "panel/status_poll.h"

namespace Nelvor::Sync {

class DialogRows : public StatusRows {
 public:
  virtual void RefreshStatus() = 0;
};

DialogRows& HandlerRows();
hx::os::SystemInfo& HandlerSystem();

class HandlerScope {
 public:
  HandlerScope(DialogRows* rows, hx::os::SystemInfo* system);
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
  ~HandlerScope();

 private:
  DialogRows* saved_rows_;
  hx::os::SystemInfo* saved_system_;
};

// Sets the rows for the rest of the run (the dialog, at start-up); null: rows that ignore all.
void SetHandlerRows(DialogRows* rows);

void ShowWaiting(RowKey row);
void DisableRow(RowKey row);
void WaitAndDisable(RowKey row);

void ShowBox(const std::string& caption, const std::string& text,
             BoxIcon icon = BoxIcon::Information);
void SafeYield();
void PauseFor(std::chrono::milliseconds time);

bool SetWorkingFolder(const std::string& panel_path);
bool SetWorkingFolderToRoot();

void EndFirstProcess(const std::string& image_name, const std::string& failure_text);

}  // namespace Nelvor::Sync
