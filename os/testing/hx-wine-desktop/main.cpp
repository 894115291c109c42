// hx-wine-desktop READY_FILE: keeps wine's desktop in use for as long as it runs.
//
// Wine starts the desktop's process (explorer.exe) for the first program that uses the desktop,
// hands it that program's standard error, and ends it a second after the desktop's last user has
// gone. Under ctest the program is a test whose output pipe then stays open until the desktop
// ends, which can be long after the test itself. The Windows test run starts this program first,
// with its standard streams on /dev/null: the desktop it starts has no pipe of a test and lasts
// the whole run. READY_FILE is written once the desktop is there.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  if (::GetDesktopWindow() == nullptr) return 1;
  if (FILE* ready = ::_wfopen(argv[1], L"w")) std::fclose(ready);
  ::Sleep(INFINITE);
  return 0;
}
