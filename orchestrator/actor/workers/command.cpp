#include "orchestrator/actor/workers/command.h"

namespace hx::orchestrator::workers {

namespace {

class ProcessCommand final : public Command {
 public:
  ProcessCommand(std::string program, std::vector<std::string> args, os::ProcessLauncher* launcher)
      : options_{.program = std::move(program), .args = std::move(args)},
        launcher_(launcher ? launcher : &os::DefaultProcessLauncher()) {}

  void Kill() override {
    std::lock_guard lock(mu_);
    if (child_) child_->Kill();
  }
  hx::Status Start() override {
    auto child = launcher_->Launch(options_);
    if (!child) return std::unexpected(child.error());
    std::lock_guard lock(mu_);
    child_ = std::move(*child);
    return {};
  }
  int StderrPipe() override {
    std::lock_guard lock(mu_);
    return child_ ? child_->TakeStderr() : -1;
  }
  int StdoutPipe() override {
    std::lock_guard lock(mu_);
    return child_ ? child_->TakeStdout() : -1;
  }
  std::string String() const override {
    std::string text = options_.program;
    for (const auto& a : options_.args) text += " " + a;
    return text;
  }
  hx::Status Wait() override {
    os::ChildProcess* child;
    {
      std::lock_guard lock(mu_);
      child = child_.get();
    }
    if (child == nullptr) return hx::Fail(hx::kInternal, "process not started");
    return child->Wait();
  }

 private:
  os::LaunchOptions options_;
  os::ProcessLauncher* launcher_;
  std::mutex mu_;
  std::unique_ptr<os::ChildProcess> child_;  // set once by Start
};

}  // namespace

std::unique_ptr<Command> NewCommand(std::string program, std::vector<std::string> args,
                                    os::ProcessLauncher* launcher) {
  return std::make_unique<ProcessCommand>(std::move(program), std::move(args), launcher);
}

}  // namespace hx::orchestrator::workers
