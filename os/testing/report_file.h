// os/testing/report_file.h: what tests of programs that run on their own (services, detached
// children) use on both platforms: the "name=value" report such a program writes into a file, and
// a wait for it.
//
// Thread-safety: plain functions.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace hx::os::testing {

// The "name=value" lines of the file `path`; other lines are left out.
inline std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

// Polls `done` every few milliseconds for at most a minute (a loaded machine under wine can take
// many seconds to start a program); whether it came true.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The text of the file `path` once whoever writes it has ended a line there: a shell's `>>`
// makes the file before anything is written to it, so its being there says nothing yet. Empty
// when a minute passes first.
inline std::string TextOnceALineEnds(const std::string& path) {
  std::string text;
  Eventually([&] {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !text.empty() && text.back() == '\n';
  });
  return text;
}

}  // namespace hx::os::testing
