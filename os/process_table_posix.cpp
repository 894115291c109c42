// os/process_table_posix.cpp: the process table read from /proc.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>

#include "os/process_table.h"

namespace hx::os {

namespace {

std::string_view LastName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The state letter of /proc/<pid>/stat, 0 when it cannot be read.
char State(const std::string& dir) {
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 ? line[close + 2] : 0;
}

// The image name of the process whose /proc folder is `dir`; "" when it has none.
std::string ImageName(const std::string& dir) {
  char buf[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n > 0) {
    std::string_view exe(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    return std::string(LastName(exe));
  }
  // The program of a process of another user is not shown: its command line's first word is.
  std::ifstream in(dir + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  first = first.substr(0, first.find(' '));
  return std::string(LastName(first));
}

class PosixProcessTable final : public ProcessTable {
 public:
  hx::Result<std::vector<ProcessEntry>> Snapshot() override {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return hx::Fail(hx::FromErrno(errno, "opendir /proc"));
    std::vector<ProcessEntry> out;
    while (const dirent* e = ::readdir(proc.get())) {
      const std::string_view name = e->d_name;
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const std::string dir = "/proc/" + std::string(name);
      const char state = State(dir);
      if (state == 0 || state == 'Z' || state == 'X') continue;  // gone, or ended and unreaped
      std::string image = ImageName(dir);
      if (image.empty()) continue;  // a kernel thread, or gone meanwhile
      out.push_back({std::stoi(std::string(name)), std::move(image)});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
  }

  hx::Status Kill(int pid) override {
    if (pid < 1)
      return hx::Fail(hx::kInvalidArgument, "kill " + std::to_string(pid) + ": no process id");
    if (::kill(pid, SIGKILL) != 0)
      return hx::Fail(hx::FromErrno(errno, "kill " + std::to_string(pid)));
    return {};
  }
};

}  // namespace

ProcessTable& DefaultProcessTable() {
  static PosixProcessTable* table = new PosixProcessTable();
  return *table;
}

}  // namespace hx::os
