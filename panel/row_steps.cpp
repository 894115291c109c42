/*
 * Small steps shared by the row handlers, routed through two replaceable pointers, one for the
 * rows and one for the system facility. The accessors read the pointers anew on each call, so a
 * swap takes effect at the very next step, even in the middle of a handler. Boxes, yields and
 * pauses go to the screen of the current panel system instead, which these pointers do not affect.
 */
#include "panel/row_steps.h"

#include "panel/install_root.h"
#include "panel/panel_log.h"
#include "panel/panel_system.h"
#include "panel/toolkit.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

// Rows that ignore every write, until the dialog is there.
class NoRows final : public DialogRows {
 public:
  void SetStatusText(RowKey, const std::string&) override {}
  void EnableStart(RowKey, bool) override {}
  void EnableStop(RowKey, bool) override {}
  void RefreshStatus() override {}
};

NoRows& None() {
  static NoRows none;
  return none;
}

// Returns a reference to the pointer itself so that callers can assign to it. It starts at the
// ignoring rows and must stay non-null, because HandlerRows dereferences it unchecked.
DialogRows*& RowsSlot() {
  static DialogRows* rows = &None();
  return rows;
}

hx::os::SystemInfo*& SystemSlot() {
  static hx::os::SystemInfo* system = &hx::os::DefaultSystemInfo();
  return system;
}

}  // namespace

DialogRows& HandlerRows() { return *RowsSlot(); }
hx::os::SystemInfo& HandlerSystem() { return *SystemSlot(); }

void SetHandlerRows(DialogRows* rows) { RowsSlot() = rows != nullptr ? rows : &None(); }

// The old pointers are saved before the body replaces them. Nested scopes must end in reverse
// order, as each destructor writes back what it found, which also undoes a SetHandlerRows call
// made meanwhile.
HandlerScope::HandlerScope(DialogRows* rows, hx::os::SystemInfo* system)
    : saved_rows_(RowsSlot()), saved_system_(SystemSlot()) {
  if (rows != nullptr) RowsSlot() = rows;
  if (system != nullptr) SystemSlot() = system;
}

HandlerScope::~HandlerScope() {
  RowsSlot() = saved_rows_;
  SystemSlot() = saved_system_;
}

void ShowWaiting(RowKey row) { HandlerRows().SetStatusText(row, kWaiting); }

void DisableRow(RowKey row) {
  HandlerRows().EnableStart(row, false);
  HandlerRows().EnableStop(row, false);
}

void WaitAndDisable(RowKey row) {
  ShowWaiting(row);
  DisableRow(row);
}

void ShowBox(const std::string& caption, const std::string& text, BoxIcon icon) {
  PanelSystem().screen->MessageBox(caption, text, icon);
}

void SafeYield() { PanelSystem().screen->SafeYield(); }

void PauseFor(std::chrono::milliseconds time) { PanelSystem().screen->Pause(time); }

bool SetWorkingFolder(const std::string& panel_path) {
  auto set = HandlerSystem().SetWorkingFolder(hx::winpath::ToNative(panel_path));
  // A failure is only traced, with no box; callers learn of it from the result.
  if (!set) PanelLogger().trace("Cannot change working folder to " + panel_path);
  return set.has_value();
}

bool SetWorkingFolderToRoot() { return SetWorkingFolder(InstallRoot()); }

void EndFirstProcess(const std::string& image_name, const std::string& failure_text) {
  int process_id = 0;
  if (FindProcessByName(image_name, process_id)) {
    // Catching everything turns a failed kill into a box, so the pause and the yield below still
    // run.
    try {
      KillProcessById(process_id);
    } catch (...) {
      ShowBox("Failed", failure_text);
    }
  }
  // The GUI thread sleeps first; the yield then handles the events that queued up meanwhile.
  PauseFor(std::chrono::milliseconds(1500));
  SafeYield();
}

}  // namespace Nelvor::Sync
