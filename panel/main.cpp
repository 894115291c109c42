#include "panel/my_app.h"

#ifdef _WIN32
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  return Nelvor::Sync::PanelWinMain(instance, show);
}
#else
int main(int argc, char** argv) { return Nelvor::Sync::PanelMain(argc, argv); }
#endif
