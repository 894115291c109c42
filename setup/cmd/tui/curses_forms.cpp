/*
 * Shows a page as a menu, waits for a key that ends it and returns the chosen value or an error.
 * Two process-wide flags carry the terminal's state between calls: one lets the screen be created
 * once, the other records whether it has to be left. Every page that was drawn ends through
 * RestoreTerminal, and the next refresh brings the screen back.
 */
#include "setup/cmd/tui/curses_forms.h"

#include <menu.h>
#include <ncurses.h>

#include <atomic>
#include <vector>

namespace hx::setup::tui {
namespace {

std::atomic<bool> started{false};
std::atomic<bool> shown{false};

constexpr int kEscape = 27;

// Writes `text` from (row, col) on, line by line; returns the row after it.
int Print(int row, const std::string& text, attr_t attrs) {
  attron(attrs);
  std::size_t start = 0;
  // The comparison includes the end, so an empty text still takes a row: "" at row 3 writes a
  // blank line and returns 4.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    mvaddnstr(row++, 2, text.c_str() + start, static_cast<int>(end - start));
    start = end + 1;
  }
  attroff(attrs);
  return row;
}

}  // namespace

void RestoreTerminal() {
  // The exchange lets a single caller see true, so endwin runs once per page even if the signal
  // watcher and Ask get here together.
  if (shown.exchange(false)) endwin();
}

CursesForms::~CursesForms() { RestoreTerminal(); }

hx::Result<std::string> CursesForms::Ask(const Page& page) {
  if (!started.exchange(true)) {
    // Shortens to 25 ms the wait that tells a lone Esc from the start of an arrow key's sequence.
    ESCDELAY = 25;
    if (newterm(nullptr, stdout, stdin) == nullptr)
      return hx::Fail(hx::kUnavailable, "open terminal: not a terminal");
  }
  shown = true;
  refresh();  // back from the usual mode after the previous page
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  clear();

  int row = Print(0, page.title, A_BOLD | COLOR_PAIR(0));
  row = Print(row, page.description, A_DIM);
  row = Print(row + 1, page.question, A_BOLD);
  ++row;

  std::vector<ITEM*> items;
  // Stays at the first answer when no choice matches the preset.
  int current = 0;
  for (std::size_t i = 0; i < page.choices.size(); ++i) {
    // The item keeps the pointer and not a copy, so the page must outlive the menu.
    items.push_back(new_item(page.choices[i].label.c_str(), ""));
    if (page.choices[i].value == page.preset) current = static_cast<int>(i);
  }
  // new_menu finds the end of the array by this null entry.
  items.push_back(nullptr);
  MENU* menu = new_menu(items.data());
  WINDOW* sub = derwin(stdscr, static_cast<int>(page.choices.size()), COLS - 4, row, 2);
  set_menu_win(menu, stdscr);
  set_menu_sub(menu, sub);
  set_menu_mark(menu, "> ");
  post_menu(menu);
  set_current_item(menu, items[static_cast<std::size_t>(current)]);
  refresh();

  // Starts as the aborted result, so Esc only has to end the loop.
  hx::Result<std::string> result = hx::Fail(kUserAborted, "user aborted");
  bool done = false;
  while (!done) {
    const int key = getch();
    switch (key) {
      case KEY_UP:
      case 'k':
        menu_driver(menu, REQ_UP_ITEM);
        break;
      case KEY_DOWN:
      case 'j':
      case '\t':
        menu_driver(menu, REQ_DOWN_ITEM);
        break;
      case '\n':
      case '\r':
      case KEY_ENTER:
        result = page.choices[static_cast<std::size_t>(item_index(current_item(menu)))].value;
        done = true;
        break;
      case kEscape:
        done = true;
        break;
      case ERR:
        result = hx::Fail(kInterrupted, "program was interrupted");
        done = true;
        break;
      default:
        break;
    }
    refresh();
  }
  // The order matters: a menu must be unposted before it is freed, and its items can be freed only
  // once no menu holds them.
  unpost_menu(menu);
  free_menu(menu);
  for (ITEM* item : items)
    if (item != nullptr) free_item(item);
  delwin(sub);
  clear();
  refresh();
  RestoreTerminal();
  return result;
}

}  // namespace hx::setup::tui
