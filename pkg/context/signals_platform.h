// pkg/context/signals_platform.h: what signals.cpp needs from the system (internal to
// pkg/context): signals_posix.cpp and signals_win32.cpp each implement it.
#pragma once

#include <string>

namespace hx::signals_internal {

// Starts delivering caught signals: from then on `deliver(signo)` is called for each delivery of
// a signal passed to Catch, from a thread of the implementation's own (never from a signal
// handler). Called once, before the first Catch.
void StartDelivery(void (*deliver)(int signo));

// Takes the signal over from its present action (which a delivery no longer runs).
// REQUIRES: not already caught.
void Catch(int signo);

// Gives the signal back to the action it had before Catch.
void Release(int signo);

// The system's lower-case name of a signal that SignalName does not name itself.
std::string SystemSignalName(int signo);

}  // namespace hx::signals_internal
