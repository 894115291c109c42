// os/launch_support.cpp
#include "os/launch_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace hx::os::internal {

hx::Result<std::string> ResolveProgram(const std::string& program) {
  if (program.empty()) return hx::Fail(hx::kNotFound, "exec: no program given");
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // Only an unset PATH gets the default list. One that is set but empty stays "", which the loop
  // reads as a single empty entry, the current directory.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets an empty entry after a trailing colon count: for "/bin:" (size 5) start is 5 after
  // the first turn, the second turn looks in ".", and start = 6 ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir.push_back('.');
    std::string candidate = std::move(dir);
    candidate.append("/").append(program);
    struct stat st {};
    // Directories can pass the X_OK test too, hence the check for a regular file. A candidate that
    // fails moves the search on to the next directory.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return hx::Fail(hx::kNotFound, "exec: \"" + program + "\": executable file not found in $PATH");
}

std::vector<std::string> ChildEnvironment(const LaunchOptions& options) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Inherited entries that the options set again are dropped, so that the child does not get two
    // values for one name.
    for (const auto& [n, v] : options.env) replaced = replaced || n == name;
    if (!replaced) out.push_back(entry);
  }
  for (std::size_t i = 0; i < options.env.size(); ++i) {
    bool later = false;  // the last of several entries of one name wins
    for (std::size_t j = i + 1; j < options.env.size(); ++j)
      later = later || options.env[j].first == options.env[i].first;
    if (!later) out.push_back(options.env[i].first + "=" + options.env[i].second);
  }
  return out;
}

std::vector<char*> ExecVector(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  // The pointers lead into `texts` itself: it must outlive the result and stay unmodified while
  // the result is in use.
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string LaunchText(const LaunchOptions& options) {
  std::string text = options.program;
  for (const auto& a : options.args) text += " " + a;
  return text;
}

}  // namespace hx::os::internal
