// setup/cmd/tui/curses_forms.h: the pages of hx-setup-tui drawn with ncurses menus.
//
// Each page clears the terminal, shows the header note and the question, and a menu of the
// answers with the cursor on the preset one. Up/Down (or k/j) move, Enter chooses, Esc aborts
// the form (kUserAborted). Between pages the terminal is back in its usual mode, so the actions'
// output shows as plain lines.
//
// Thread-safety: the task that runs the forms; RestoreTerminal may be called from the signal
// watcher just before the process ends.
#pragma once

#include "setup/cmd/tui/tui.h"

namespace hx::setup::tui {

class CursesForms final : public FormRunner {
 public:
  ~CursesForms() override;
  hx::Result<std::string> Ask(const Page& page) override;
};

// Leaves the menus' screen mode if a page is shown.
void RestoreTerminal();

}  // namespace hx::setup::tui
