// orchestrator/actor/workers/command.h: one PHP worker process as the orchestrator runs it.
//
// A Command is built with the program and its arguments and started once. The process leads a
// process group of its own, reads standard input from the null device, and has its standard
// output and error on pipes; it, and whatever it starts, ends when Kill() is called or when the
// orchestrator itself ends (the OS layer's parent-death signal plays the job object's part).
// Thread-safety: Kill() and Wait() may be called from different threads after Start().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/process_launcher.h"
#include "pkg/errors/error.h"

namespace hx::orchestrator::workers {

class Command {
 public:
  virtual ~Command() = default;
  virtual void Kill() = 0;
  virtual hx::Status Start() = 0;
  // Read ends of the output pipes, valid after Start(); the caller owns them.
  virtual int StderrPipe() = 0;
  virtual int StdoutPipe() = 0;
  virtual std::string String() const = 0;
  virtual hx::Status Wait() = 0;
};

std::unique_ptr<Command> NewCommand(std::string program, std::vector<std::string> args,
                                    os::ProcessLauncher* launcher = nullptr);

}  // namespace hx::orchestrator::workers
