/*
 * Starts programs through the system's launcher and turns failures to start or to finish into
 * errors that name the program. RunCommand collects the output through a pipe, while the installer
 * executor connects the child to the caller's own streams and keeps no output.
 */
#include "setup/pkg/core/command.h"

#include <unistd.h>

#include <cerrno>

#include "os/program_names.h"
#include "pkg/quote/quote.h"
#include "setup/pkg/core/console.h"
#include "setup/pkg/core/system.h"

namespace hx::setup {
namespace {

// Everything readable from `fd` until its end; closes it.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has not reached the end, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string PathExtension(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot));
}

CommandResult RunCommand(std::string_view program, const std::vector<std::string>& args) {
  os::LaunchOptions options;
  options.program = os::NativeProgramPath(program);
  options.args = args;
  options.stdout_stream = os::StdStream::Pipe();
  // Sending errors into the same pipe keeps both streams in the order written.
  options.stderr_stream = os::StdStream::ToStdout();
  const std::string before = "run " + std::string(program) + ": ";
  auto child = System().launcher->Launch(options);
  if (!child) return {"", hx::enclose(before, child.error(), ": ")};
  const int fd = (*child)->TakeStdout();
  // The pipe is emptied before the wait: a child that fills it would block in its write and never
  // end.
  std::string output = fd >= 0 ? Drain(fd) : std::string();
  if (auto ended = (*child)->Wait(); !ended)
    return {output, hx::enclose(before, ended.error(), ": " + output)};
  return {std::move(output), std::nullopt};
}

hx::Status ExeInstallerExecutor::Execute() const {
  std::string ext = PathExtension(path_);
  // Only this copy is lowered, so the error and the launch keep the path as given. The cast
  // matters because tolower is undefined for negative char values.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".exe")
    return hx::Fail(hx::kInvalidArgument, "installer must be a .exe file: " + hx::Quote(path_));
  os::LaunchOptions options;
  options.program = os::NativeProgramPath(path_);
  options.stdin_stream = os::StdStream::Inherit();
  // The setting is read at each run, so a change applies to the next installer.
  options.stdout_stream = IsSilent() ? os::StdStream::Null() : os::StdStream::Inherit();
  options.stderr_stream = os::StdStream::Inherit();
  const std::string context = "run installer " + hx::Quote(path_);
  auto child = System().launcher->Launch(options);
  if (!child) return hx::Fail(hx::wrap(child.error(), context));
  if (auto ended = (*child)->Wait(); !ended) return hx::Fail(hx::wrap(ended.error(), context));
  return {};
}

}  // namespace hx::setup
