// os/process_launcher.h: starts child programs with redirected standard streams.
//
// Launch() starts `program` with `args` (argv[1..]); a program without a '/' is looked up in
// PATH. By default the child reads standard input from the null device, inherits the environment
// and the working folder, and has its standard output and error connected to pipes whose read
// ends the returned ChildProcess owns (or inherited, when not captured). Each standard stream can
// be chosen instead (StdStream): inherited, the null device, a pipe whose other end the
// ChildProcess owns, or a descriptor of the caller's; standard error can go wherever standard
// output goes, so that both arrive in one pipe in the order they were written. The child runs in
// `working_folder` when one is given, with `env` added to (or replacing entries of) this
// process's environment. Every descriptor of this process is close-on-exec, so the child
// inherits none but its three standard streams.
//
// An ordinary child leads a new process group; with `end_with_parent` it is killed when this
// process ends, however it ends, and dropping its ChildProcess kills it. A `detached` child leads
// a session of its own and outlives both its ChildProcess and this process: dropping the handle
// neither ends it nor leaves a zombie behind (it is reaped once it ends, while this process
// lives; afterwards the system adopts it). A detached launch ignores `end_with_parent`.
//
// CommandLineOptions() prepares the launch of a Windows command line that a caller built itself
// (the program and arguments are split by the Windows rules of windows_command_line.h, the
// program path made native by program_names.h).
//
// Errors of Launch: kNotFound when the program or the working folder cannot be found,
// kPermissionDenied when the program cannot be executed, kInvalidArgument for options that do
// not fit together (a caller's descriptor below 0, standard input sent where standard output
// goes), other kinds for system failures; nothing is left running on failure, and the caller's
// descriptors stay the caller's.
//
// Thread-safety: a launcher may be used from any thread. A ChildProcess may be used from any
// thread: Wait() from one thread while another calls Kill() is the intended use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::os {

// Where one standard stream of a child goes.
struct StdStream {
  enum class Kind {
    kDefault,  // standard input: the null device; output and error: as capture_* says
    kInherit,  // this process's own stream
    kNull,     // the null device
    kPipe,     // a pipe whose other end the ChildProcess owns (TakeStdin/TakeStdout/TakeStderr)
    kFd,       // the caller's descriptor `fd`, which stays the caller's (the child gets a copy)
    kStdout,   // standard error only: wherever standard output goes, the same pipe included
    kHandle,   // the caller's native handle `handle` (a descriptor on Linux, a HANDLE on
               // Windows, as pipes of other libraries hold them); likewise copied for the child
  };
  Kind kind = Kind::kDefault;
  int fd = -1;
  std::intptr_t handle = -1;

  static StdStream Inherit() { return {Kind::kInherit}; }
  static StdStream Null() { return {Kind::kNull}; }
  static StdStream Pipe() { return {Kind::kPipe}; }
  static StdStream Fd(int fd) { return {Kind::kFd, fd}; }
  static StdStream ToStdout() { return {Kind::kStdout}; }
  static StdStream Handle(std::intptr_t handle) { return {Kind::kHandle, -1, handle}; }
};

struct LaunchOptions {
  std::string program;
  std::vector<std::string> args;
  bool capture_stdout = true;   // how a kDefault standard output goes: a pipe, else inherited
  bool capture_stderr = true;   // likewise for standard error
  bool end_with_parent = true;  // kill the child when this process ends
  // The child's working folder; empty: this process's.
  std::string working_folder{};
  // Environment entries (name, value) set for the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  StdStream stdin_stream{};
  StdStream stdout_stream{};
  StdStream stderr_stream{};
  // The child outlives its ChildProcess and this process (see above).
  bool detached = false;
  // Windows: the child gets a console of its own that shows no window, so neither it nor a
  // console program it starts in turn opens one, and no busy cursor is shown while it starts (a
  // detached child otherwise has no console at all). Elsewhere nothing changes.
  bool hidden_console = false;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int Pid() const = 0;
  // Write end of the child's standard input pipe; -1 when it has none or it was already taken.
  // The caller owns the descriptor it takes and closes it to end the child's input.
  virtual int TakeStdin() { return -1; }
  // Read end of the child's standard output (or error) pipe; -1 when not captured or already
  // taken. The caller owns the descriptor it takes. When standard error goes to standard
  // output's pipe, TakeStdout gives that one pipe and TakeStderr -1.
  virtual int TakeStdout() = 0;
  virtual int TakeStderr() = 0;
  // Waits for the child to end. Success when it exited with status 0; otherwise an error of kind
  // kIO whose text reads "exit status N" or "signal: <name>".
  virtual hx::Status Wait() = 0;
  // The exit status once Wait() has seen the child exit; empty before, and when a signal ended
  // it.
  virtual std::optional<int> ExitCode() const { return std::nullopt; }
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

// Options whose program and arguments come from a Windows command line: split by
// ParseWindowsCommandLine, the program made native with NativeProgramPath; a bare program name
// is looked up in PATH by Launch. The other fields are LaunchOptions' defaults. An empty command
// line gives an empty program, which Launch refuses with kNotFound.
LaunchOptions CommandLineOptions(std::string_view windows_command_line);

}  // namespace hx::os
