#include "watchdog/hx_watchdog_server.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return Harbex::hxschedMain(argc, argv); }
#else
int main(int argc, char** argv) { return Harbex::hxschedMain(argc, argv); }
#endif
