// os/process_launcher.h: starts child programs with redirected standard streams.
//
// Launch() starts `program` with `args` (argv[1..]); a program without a '/' is looked up in
// PATH. The child reads standard input from the null device, inherits the environment and the
// working folder, and has its standard output and error connected to pipes whose read ends the
// returned ChildProcess owns (or inherited, when not captured). The child leads a new process
// group; with `end_with_parent` it is killed when this process ends, however it ends. Every
// descriptor of this process is close-on-exec, so the child inherits none but its three
// standard streams.
//
// Errors of Launch: kNotFound when the program cannot be found, kPermissionDenied when it
// cannot be executed, other kinds for system failures; nothing is left running on failure.
//
// Thread-safety: a launcher may be used from any thread. A ChildProcess may be used from any
// thread: Wait() from one thread while another calls Kill() is the intended use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::os {

struct LaunchOptions {
  std::string program;
  std::vector<std::string> args;
  bool capture_stdout = true;
  bool capture_stderr = true;
  bool end_with_parent = true;  // kill the child when this process ends
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int Pid() const = 0;
  // Read end of the child's standard output (or error); -1 when not captured or already taken.
  // The caller owns the descriptor it takes.
  virtual int TakeStdout() = 0;
  virtual int TakeStderr() = 0;
  // Waits for the child to end. Success when it exited with status 0; otherwise an error of kind
  // kIO whose text reads "exit status N" or "signal: <name>".
  virtual hx::Status Wait() = 0;
  // Kills the child's whole process group (SIGKILL). Harmless once the child has ended.
  virtual void Kill() = 0;
  // The program and its arguments joined by blanks.
  virtual std::string String() const = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual hx::Result<std::unique_ptr<ChildProcess>> Launch(const LaunchOptions& options) = 0;
};

// The process-wide launcher of this platform.
ProcessLauncher& DefaultProcessLauncher();

}  // namespace hx::os
