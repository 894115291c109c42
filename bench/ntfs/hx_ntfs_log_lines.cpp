// hx_ntfs_log_lines: the helper's per-request log line, in process, without its port.
//
//   hx_ntfs_log_lines helper|library DIR [THREADS] [LINES]
//
// THREADS threads (default 30, as many as serve the helper's connections) each log LINES lines
// (default 20,000) of the /check answer's kind at trace into DIR/hxntfs.log: "helper" as the
// helper logs them (logLine, makeHelperLogChannel), "library" through the logger's own member,
// the library's pattern formatter and its file channel with the same pattern and rotation. Prints
// "lines=<n> seconds=<wall> cpu_us_per_line=<user+system CPU per line>". Run it under
// `strace -c -f` for the system calls per line.
#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ntfshelper/helper_log.h"

namespace {

// The library's pattern with the operating system's thread id, as the helper used to log.
class LibraryLineFormatter : public Poco::PatternFormatter {
 public:
  LibraryLineFormatter() : PatternFormatter("%m-%d-%y %H:%M:%S:%i [%I] %q: %t") {
    setProperty("times", "local");
  }
  void format(const Poco::Message& msg, std::string& text) override {
    Poco::Message withId(msg);
    thread_local const long tid = systemThreadId();
    withId.setTid(tid);
    PatternFormatter::format(withId, text);
  }
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hx_ntfs_log_lines helper|library DIR [THREADS] [LINES]\n");
    return 2;
  }
  const std::string kind = argv[1], path = std::string(argv[2]) + "/hxntfs.log";
  const int threads = argc > 3 ? std::stoi(argv[3]) : 30;
  const int lines = argc > 4 ? std::stoi(argv[4]) : 20000;
  Poco::AutoPtr<Poco::Channel> channel;
  if (kind == "helper") {
    channel = makeHelperLogChannel(path);
  } else {
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
    file->setProperty("rotation", "10 M");
    file->setProperty("purgeCount", "10");
    file->setProperty("path", path);
    channel = new Poco::FormattingChannel(new LibraryLineFormatter, file);
  }
  channel->open();
  Poco::Logger::root().setChannel(channel);
  Poco::Logger::root().setLevel(Poco::Message::PRIO_TRACE);
  Poco::Logger& log = Poco::Logger::get("HxNtfs");
  const double cpu0 = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&log, &kind, lines, t] {
      const std::string user = "user" + std::to_string(t);
      for (int i = 0; i < lines; ++i) {
        const std::string text = "check: name: " + user + " path: /srv/share/folder/file-" +
                                 std::to_string(i) + ".dat cache: 1 result: 1";
        if (kind == "helper") {
          logLine(log, Poco::Message::PRIO_TRACE, text);
        } else {
          log.trace(text);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  const double total = static_cast<double>(threads) * lines;
  std::printf("lines=%.0f seconds=%.3f cpu_us_per_line=%.2f\n", total, wall, cpu * 1e6 / total);
  return 0;
}
