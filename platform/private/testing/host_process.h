// private/testing/host_process.h: the host program nelvor_host run as a child of a test, with
// pipes on its standard streams, and the reading of the log it leaves.
//
//   Host host(program, {"--app-root", root}, {{"HX_OS_MUTEX_DIR", folder}});
//   ASSERT_TRUE(host.waitForLine("startup done"));
//   host.send("stop");
//   EXPECT_EQ(host.finish(), 0);
//   EXPECT_TRUE(inOrder(texts(readLog(root + "/logs/nelvor.log")), {"...", "..."}));
//
// A Host that is dropped before finish() kills its program. Linux only (POSIX pipes).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "os/process_launcher.h"

namespace Nelvor::Misc::testing {

// One line of nelvor.log: "hh:mm:ss:mmm [thread number] [thread name]:P: text".
struct LogLine {
  std::string thread;
  char priority = ' ';
  std::string text;
};

inline std::vector<LogLine> readLog(const std::string& file) {
  std::vector<LogLine> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto open = line.find("] [");
    const auto close = line.find("]:", open);
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    lines.push_back({line.substr(open + 3, close - open - 3), line[close + 2],
                     line.substr(std::min(close + 5, line.size()))});
  }
  return lines;
}

inline std::vector<std::string> texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> result;
  for (const LogLine& line : lines) result.push_back(line.text);
  return result;
}

// Whether `wanted` appear in `lines` in this order (other lines between them).
inline ::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const std::string& line : lines) {
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  if (next == wanted.size()) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os << "missing or out of order: \"" << wanted[next] << "\"\nlines:\n";
  for (const std::string& line : lines) os << "  " << line << "\n";
  return ::testing::AssertionFailure() << os.str();
}

inline bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A running nelvor_host with pipes on its three standard streams.
class Host {
 public:
  Host(const std::string& program, const std::vector<std::string>& args,
       const std::vector<std::pair<std::string, std::string>>& env) {
    hx::os::LaunchOptions options;
    options.program = program;
    options.args = args;
    options.env = env;
    options.working_folder = "/";
    options.stdin_stream = hx::os::StdStream::Pipe();
    options.stdout_stream = hx::os::StdStream::Pipe();
    options.stderr_stream = hx::os::StdStream::Pipe();
    auto child = hx::os::DefaultProcessLauncher().Launch(options);
    if (!child) {
      ADD_FAILURE() << "cannot start " << program << ": " << child.error().what();
      return;
    }
    child_ = std::move(*child);
    in_ = child_->TakeStdin();
    out_ = child_->TakeStdout();
    err_ = child_->TakeStderr();
  }
  ~Host() {
    closeInput();
    if (child_) {
      child_->Kill();
      (void)child_->Wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  void send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Reads standard output until a line equals `line`; false when the output ends first or 30
  // seconds pass.
  bool waitForLine(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::istringstream lines(output_);
      for (std::string got; std::getline(lines, got);) {
        if (got == line) return true;
      }
      if (std::chrono::steady_clock::now() > deadline || readSome(out_, output_) == Read::kEnd)
        return false;
    }
  }

  // Ends the input, waits for the program and returns its exit code (-1 when a signal ended
  // it); standard output and error are then read to their end.
  int finish() {
    closeInput();
    readToEnd(out_, output_);
    readToEnd(err_, errors_);
    if (!child_) return -1;
    (void)child_->Wait();
    const int code = child_->ExitCode().value_or(-1);
    child_.reset();
    return code;
  }

  std::vector<std::string> outputLines() const {
    std::vector<std::string> lines;
    std::istringstream in(output_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  const std::string& errors() const { return errors_; }

 private:
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  static constexpr std::chrono::seconds kPatience{30};
  enum class Read { kSome, kNothingYet, kEnd };
  // Appends what `fd` gives within 100 ms.
  static Read readSome(int fd, std::string& into) {
    if (fd < 0) return Read::kEnd;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return Read::kNothingYet;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return Read::kEnd;
    into.append(buffer, static_cast<std::size_t>(got));
    return Read::kSome;
  }
  static void readToEnd(int fd, std::string& into) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && readSome(fd, into) != Read::kEnd) {
    }
  }

  std::unique_ptr<hx::os::ChildProcess> child_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string output_;
  std::string errors_;
};

}  // namespace Nelvor::Misc::testing
