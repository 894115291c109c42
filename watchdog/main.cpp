#include "watchdog/hx_watchdog_server.h"

int main(int argc, char** argv) { return Harbex::hxschedMain(argc, argv); }
