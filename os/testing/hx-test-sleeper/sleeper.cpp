// os/testing/hx-test-sleeper/sleeper.cpp
#include "os/testing/hx-test-sleeper/sleeper.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace hx::os::testing {

namespace {

struct Settings {
  int exit_code = 0;
  // Kept apart from exit_code so that "exit 0" differs from having no exit line, which means
  // sleeping on.
  bool exit_at_once = false;
  double seconds = -1;  // below 0: sleep until a signal ends it
  bool ignore_sigterm = false;
  std::vector<std::pair<std::string, std::string>> rules;  // arguments => shell command
};

std::string Trim(std::string s) {
  // A blank line has no first character to keep and gives "". Stripping "\r" lets settings files
  // with CRLF line ends work.
  const auto b = s.find_first_not_of(" \t\r");
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A missing file yields no lines and so the defaults: sleep until a signal. Unknown lines are
// skipped.
Settings ReadSettings(const std::string& path) {
  Settings s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("on ", 0) == 0) {
      const auto arrow = line.find("=>");
      if (arrow == std::string::npos) continue;
      // "on install x => exit 3" becomes the pair "install x" and "exit 3". The first "=>" splits,
      // so the command may contain another; "on => exit 3" matches a run without arguments.
      s.rules.emplace_back(Trim(line.substr(3, arrow - 3)), Trim(line.substr(arrow + 2)));
    } else if (line.rfind("exit ", 0) == 0) {
      s.exit_code = std::atoi(line.c_str() + 5);
      s.exit_at_once = true;
    } else if (line.rfind("seconds ", 0) == 0) {
      s.seconds = std::atof(line.c_str() + 8);
    } else if (line == "ignore-sigterm") {
      s.ignore_sigterm = true;
    }
  }
  return s;
}

// One value per line: a backslash and a line feed are escaped.
std::string Escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    // The backslash is escaped too; otherwise a value holding a backslash followed by "n" would
    // read back as a line feed.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Writes the record of this run beside the copy, whole or not at all.
void Record(const std::string& self, int argc, char** argv) {
  std::ostringstream out;
  out << "pid " << ::getpid() << "\n";
  char cwd[4096];
  out << "cwd " << Escape(::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
  for (int i = 1; i < argc; ++i) out << "arg " << Escape(argv[i]) << "\n";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out << "env " << Escape(*e) << "\n";
  // The pid keeps the records of several runs of one copy apart.
  const std::string path = self + "." + std::to_string(::getpid()) + ".run";
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes, and so flushes, the stream before the rename. A test waiting for the
    // ".run" name therefore does not see a half-written file.
    std::ofstream f(tmp, std::ios::trunc);
    f << out.str();
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::string SelfPath(const char* argv0) {
  char buf[4096];
  // The link gives the real path of the copy even when argv[0] is a bare name found through PATH.
  // readlink adds no terminating zero, hence the explicit length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return argv0;
  std::string self(buf, static_cast<std::size_t>(n));
  // Linux adds this ending once the running file has been removed; without cutting it, the
  // settings and record paths would be wrong.
  constexpr std::string_view kDeleted = " (deleted)";
  if (self.ends_with(kDeleted)) self.resize(self.size() - kDeleted.size());
  return self;
}

}  // namespace

int RunSleeper(int argc, char** argv) {
  const std::string self = SelfPath(argv[0]);
  const Settings settings = ReadSettings(self + ".sleeper");
  // Done before Record, so a test that has seen the record can send SIGTERM knowing it is ignored.
  // An ignored signal stays ignored across exec, so a rule's command inherits this.
  if (settings.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  // Precedes the rules because a successful exec does not return. Exec keeps the pid, so the
  // recorded one is also that of the command.
  Record(self, argc, argv);

  std::string given;
  // Arguments are joined by single spaces and must equal a rule's text exactly; the first matching
  // rule wins. One argument "a b" and two arguments "a" and "b" look the same here.
  for (int i = 1; i < argc; ++i) given += (i > 1 ? " " : "") + std::string(argv[i]);
  for (const auto& [args, command] : settings.rules) {
    if (args != given) continue;
    // The command runs in place of the sleeper; its $0 is the copy and $@ the arguments.
    std::vector<char*> sh = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) sh.push_back(argv[i]);
    sh.push_back(nullptr);
    ::execv("/bin/sh", sh.data());
    // Reached only when execv failed.
    std::perror("hx-test-sleeper: exec /bin/sh");
    return 127;
  }

  // A "seconds" line takes precedence: "exit 3" with "seconds 2" sleeps two seconds and then
  // returns 3.
  if (settings.exit_at_once && settings.seconds < 0) return settings.exit_code;
  if (settings.seconds >= 0) {
    // 1.5 seconds becomes 1 second and 500000000 nanoseconds.
    timespec left{
        static_cast<time_t>(settings.seconds),
        static_cast<long>((settings.seconds - static_cast<time_t>(settings.seconds)) * 1e9)};
    // An interrupted nanosleep stores the time left, so the loop resumes the sleep instead of
    // starting it over.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return settings.exit_code;
  }
  for (;;) ::pause();  // until a signal ends it
}

}  // namespace hx::os::testing
