/*
 * Hands the arguments after the program name to the setup program, with ncurses menus as its
 * forms.
 */
#include "setup/cmd/tui/curses_forms.h"

int main(int argc, char** argv) {
  hx::setup::tui::CursesForms forms;
  return hx::setup::tui::RunTui(std::vector<std::string>(argv + 1, argv + argc), forms);
}
