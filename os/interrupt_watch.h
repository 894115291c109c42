// os/interrupt_watch.h: runs an action when the user interrupts the program or it is asked to
// end.
//
// WatchInterrupts starts the watch: at the first interrupt (Ctrl+C) or termination request the
// action runs once, on a thread of the watch's own, while the rest of the program goes on until
// the action ends the process (the setup tools' text UI ends with exit code 0 there).
//
// POSIX: SIGINT and SIGTERM. Windows: the console's control events (Ctrl+C, Ctrl+Break, the
// console window closing, log-off and shut-down), delivered by Windows on a thread of its own;
// a program that shares the console with this one gets the same Ctrl+C from Windows.
//
// Call once, before other threads start. Returns false when the watch could not be set up (the
// program then runs without it).
#pragma once

#include <functional>

namespace hx::os {

bool WatchInterrupts(std::function<void()> action);

}  // namespace hx::os
