// pkg/context/signals.h: process signals as events, for the programs' stop and rotation listeners.
//
// Several parts of a program may listen for the same signal (the log's rotation listener and the
// run's stop listener both wait for an interrupt). Each listener subscribes; every subscriber of
// a signal is told of every delivery. While a signal has at least one subscriber its default
// action (ending the process) does not happen; when the last subscription ends, the action that
// was in place before the first one is restored.
//
// Subscribers are called one at a time on one dispatcher thread; a callback must be quick and
// must not subscribe or unsubscribe itself. Everything here is thread-safe.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

#ifdef _WIN32
// Windows has neither: the console's Ctrl+Break arrives as SIGQUIT, its close, log-off and
// shut-down events as SIGHUP (signals_win32.cpp).
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGQUIT
#define SIGQUIT 3
#endif
#endif

namespace hx {

// Ends its subscription when destroyed (waiting for a callback in progress to return).
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(SignalSubscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription() { Reset(); }
  void Reset();

 private:
  friend SignalSubscription OnSignals(std::vector<int> signals, std::function<void(int)> fn);
  explicit SignalSubscription(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Calls fn(signal number) for every delivery of one of `signals` while the subscription lives.
SignalSubscription OnSignals(std::vector<int> signals, std::function<void(int)> fn);

// Listens for `signals` from its construction on, so that a signal raised between construction
// and Wait() is not lost (nor does it end the process).
class SignalWaiter {
 public:
  explicit SignalWaiter(std::vector<int> signals);
  ~SignalWaiter();
  // Waits for the first delivery since construction, or for `stop`. Returns the signal number,
  // or kCanceled when stopped first.
  Result<int> Wait(std::stop_token stop);

 private:
  struct State;
  std::shared_ptr<State> state_;
  SignalSubscription sub_;
};

// Waits for the first delivery of one of `signals` after the call, or for `stop`. Returns the
// signal number, or kCanceled when stopped first.
Result<int> WaitSignal(std::stop_token stop, std::vector<int> signals);

// The signal's lower-case name: "hangup", "interrupt", "quit", "terminated", ... .
std::string SignalName(int signo);

}  // namespace hx
