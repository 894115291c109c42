// os/testing/fake_process_launcher.h: a launcher that starts nothing and plays scripted runs.
//
// Each Launch() is recorded with its options (Launches()). The child it returns plays the run
// scripted for its program (Script(), matched on LaunchOptions::program exactly; unscripted
// programs exit 0 with no output): what it writes to standard output and error arrives through
// real pipes when those streams are pipes (standard error in the output pipe when it goes
// there), and Wait() reports the scripted exit code or signal in the real launcher's texts. A
// standard input pipe is a real pipe too; StdinText() holds what was written to it before the
// child was waited for. FailNextLaunch() makes the next launch fail (kNotFound for a missing
// program, ...). Kill() marks a child killed: its Wait() then reports "signal: Killed".
//
// Scripted output must fit in a pipe (64 KiB). Thread-safety: any thread; one mutex guards the
// script and the records.
#pragma once

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/fd_pipe.h"
#include "os/process_launcher.h"

namespace hx::os::testing {

struct FakeRun {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
  std::optional<std::string> signal{};  // "Terminated", "Killed": ended by that signal
};

class FakeProcessLauncher final : public ProcessLauncher {
 public:
  struct LaunchRecord {
    LaunchOptions options;
    int pid = 0;
  };

  void Script(const std::string& program, FakeRun run) {
    std::lock_guard lock(state_->mu);
    state_->runs[program] = std::move(run);
  }
  void FailNextLaunch(hx::Error error) {
    std::lock_guard lock(state_->mu);
    state_->failures.push_back(std::move(error));
  }
  std::vector<LaunchRecord> Launches() const {
    std::lock_guard lock(state_->mu);
    return state_->launches;
  }
  // What the child with this pid read on its standard input pipe, once it was waited for.
  std::string StdinText(int pid) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->stdin_texts.find(pid);
    return it == state_->stdin_texts.end() ? "" : it->second;
  }
  std::vector<int> Killed() const {
    std::lock_guard lock(state_->mu);
    return state_->killed;
  }

  hx::Result<std::unique_ptr<ChildProcess>> Launch(const LaunchOptions& options) override {
    FakeRun run;
    int pid;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->failures.empty()) {
        hx::Error error = std::move(state_->failures.front());
        state_->failures.pop_front();
        return std::unexpected(std::move(error));
      }
      if (auto it = state_->runs.find(options.program); it != state_->runs.end()) run = it->second;
      pid = state_->next_pid++;
      state_->launches.push_back({options, pid});
    }
    using Kind = StdStream::Kind;
    auto is_pipe = [](const StdStream& s, bool capture) {
      return s.kind == Kind::kPipe || (s.kind == Kind::kDefault && capture);
    };
    int in = -1, in_read = -1, out = -1, err = -1;
    const bool merged = options.stderr_stream.kind == Kind::kStdout;
    if (is_pipe(options.stdout_stream, options.capture_stdout)) {
      out = Filled(run.stdout_text + (merged ? run.stderr_text : ""));
    }
    if (!merged && is_pipe(options.stderr_stream, options.capture_stderr)) {
      err = Filled(run.stderr_text);
    }
    if (options.stdin_stream.kind == Kind::kPipe) {
      int p[2];
      if (hx::os::OpenPipe(p)) {
        in_read = p[0];
        in = p[1];
#ifndef _WIN32
        ::fcntl(in_read, F_SETFL, O_NONBLOCK);  // Wait takes what was written, never blocks
#endif
      }
    }
    std::string text = options.program;
    for (const auto& a : options.args) text += " " + a;
    return std::unique_ptr<ChildProcess>(
        new FakeChild(state_, pid, std::move(run), in, in_read, out, err, std::move(text)));
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, FakeRun> runs;
    std::deque<hx::Error> failures;
    std::vector<LaunchRecord> launches;
    std::map<int, std::string> stdin_texts;
    std::vector<int> killed;
    int next_pid = 100000;
  };

  // What the read end `fd` holds now, without waiting for more.
  static std::string Available(int fd) {
    std::string input;
    char buf[4096];
#ifdef _WIN32
    DWORD left = 0;
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    while (::PeekNamedPipe(h, nullptr, 0, nullptr, &left, nullptr) && left > 0) {
      const int n = ::_read(fd, buf, left < sizeof buf ? left : sizeof buf);
      if (n <= 0) break;
      input.append(buf, static_cast<std::size_t>(n));
    }
#else
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) input.append(buf, static_cast<std::size_t>(n));
#endif
    return input;
  }

  // The read end of a pipe that holds `text` and is closed for writing.
  static int Filled(const std::string& text) {
    int p[2];
    if (!hx::os::OpenPipe(p)) return -1;
    (void)!::write(p[1], text.data(), text.size());
    ::close(p[1]);
    return p[0];
  }

  class FakeChild final : public ChildProcess {
   public:
    FakeChild(std::shared_ptr<State> state, int pid, FakeRun run, int in, int in_read, int out,
              int err, std::string text)
        : state_(std::move(state)),
          pid_(pid),
          run_(std::move(run)),
          in_(in),
          in_read_(in_read),
          out_(out),
          err_(err),
          text_(std::move(text)) {}
    ~FakeChild() override {
      for (int fd : {in_, in_read_, out_, err_})
        if (fd >= 0) ::close(fd);
    }
    int Pid() const override { return pid_; }
    int TakeStdin() override { return std::exchange(in_, -1); }
    int TakeStdout() override { return std::exchange(out_, -1); }
    int TakeStderr() override { return std::exchange(err_, -1); }
    hx::Status Wait() override {
      if (in_read_ >= 0) {
        std::string input = Available(in_read_);
        std::lock_guard lock(state_->mu);
        state_->stdin_texts[pid_] = std::move(input);
      }
      std::lock_guard lock(state_->mu);
      waited_ = true;
      if (killed_) return hx::Fail(hx::kIO, "signal: Killed");
      if (run_.signal) return hx::Fail(hx::kIO, "signal: " + *run_.signal);
      if (run_.exit_code != 0)
        return hx::Fail(hx::kIO, "exit status " + std::to_string(run_.exit_code));
      return {};
    }
    std::optional<int> ExitCode() const override {
      std::lock_guard lock(state_->mu);
      if (!waited_ || killed_ || run_.signal) return std::nullopt;
      return run_.exit_code;
    }
    void Kill() override {
      std::lock_guard lock(state_->mu);
      if (waited_ || killed_) return;
      killed_ = true;
      state_->killed.push_back(pid_);
    }
    std::string String() const override { return text_; }

   private:
    std::shared_ptr<State> state_;
    const int pid_;
    const FakeRun run_;
    int in_, in_read_, out_, err_;
    const std::string text_;
    bool waited_ = false;  // guarded by state_->mu
    bool killed_ = false;  // guarded by state_->mu
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hx::os::testing
