#include "ntfshelper/helper_log.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/testenv/certs.h"


namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files of a folder and their contents.
std::map<std::string, std::string> folderContents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename().string()] = readFile(e.path());
  }
  return files;
}

#ifndef _WIN32
// Sets the time zone of the process for the test's lifetime.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};
#endif

// The line is the library's pattern "%m-%d-%y %H:%M:%S:%i [%I] %q: %t" in local time with the
// thread's operating-system id, character for character: every priority, milliseconds with
// leading zeros, a text with a line feed, and times a second apart (each converted afresh) in a
// zone away from UTC.
TEST(HelperLineFormatterTest, WritesTheLibrarysPatternInLocalTime) {
#ifndef _WIN32
  TimeZone zone("XST-5:30");
#endif
  Poco::AutoPtr<Poco::PatternFormatter> pattern(
      new Poco::PatternFormatter("%m-%d-%y %H:%M:%S:%i [%I] %q: %t"));
  pattern->setProperty("times", "local");
  HelperLineFormatter ours;
  const Poco::Timestamp now;
  const struct {
    Poco::Message::Priority priority;
    Poco::Timestamp::TimeDiff offset;  // microseconds from now
    std::string text;
  } kCases[] = {
      {Poco::Message::PRIO_FATAL, 0, "f"},
      {Poco::Message::PRIO_CRITICAL, 1000000, "c"},
      {Poco::Message::PRIO_ERROR, 2001000, "e"},
      {Poco::Message::PRIO_WARNING, 3010000, "w"},
      {Poco::Message::PRIO_NOTICE, 4999000, ""},
      {Poco::Message::PRIO_INFORMATION, -86400000000, "i"},
      {Poco::Message::PRIO_DEBUG, -3600000000, "two\nlines"},
      {Poco::Message::PRIO_TRACE, 7 * 86400000000LL + 123456, "name: u path: /p ok"},
  };
  for (const auto& c : kCases) {
    Poco::Message msg("HxNtfs", c.text, c.priority);
    msg.setTime(now + c.offset);
    std::string got;
    ours.format(msg, got);
    Poco::Message withId(msg);
    withId.setTid(systemThreadId());
    std::string want;
    pattern->format(withId, want);
    EXPECT_EQ(got, want);
  }
}

// Keeps what reaches it.
class KeepingChannel : public Poco::Channel {
 public:
  void log(const Poco::Message& msg) override { kept.push_back(msg); }
  std::vector<Poco::Message> kept;
};

// A line through logLine is the message the logger's own member would send: the logger's name,
// the text, the priority and the time of the call, also when one thread logs on two loggers in
// turn; a priority the logger does not take sends nothing.
TEST(HelperLogLineTest, SendsWhatTheLoggersOwnMemberWould) {
  Poco::AutoPtr<KeepingChannel> keep(new KeepingChannel);
  Poco::Logger& a = Poco::Logger::get("HelperLogLineTest.a");
  Poco::Logger& b = Poco::Logger::get("HelperLogLineTest.b");
  for (Poco::Logger* l : {&a, &b}) {
    l->setChannel(keep);
    l->setLevel(Poco::Message::PRIO_INFORMATION);
  }
  const Poco::Timestamp before;
  logLine(a, Poco::Message::PRIO_ERROR, "first");
  logLine(b, Poco::Message::PRIO_INFORMATION, "second");
  logLine(a, Poco::Message::PRIO_TRACE, "dropped");
  a.information("member");
  ASSERT_EQ(keep->kept.size(), 3u);
  const Poco::Message& member = keep->kept[2];
  const struct { std::string source, text; Poco::Message::Priority priority; } kWant[] = {
      {"HelperLogLineTest.a", "first", Poco::Message::PRIO_ERROR},
      {"HelperLogLineTest.b", "second", Poco::Message::PRIO_INFORMATION}};
  for (std::size_t i = 0; i < std::size(kWant); ++i) {
    const Poco::Message& got = keep->kept[i];
    EXPECT_EQ(got.getSource(), kWant[i].source);
    EXPECT_EQ(got.getText(), kWant[i].text);
    EXPECT_EQ(got.getPriority(), kWant[i].priority);
    EXPECT_GE(got.getTime(), before);
    EXPECT_LE(got.getTime(), member.getTime());
    EXPECT_EQ(got.getPid(), member.getPid());
    EXPECT_EQ(got.getTid(), member.getTid());
    EXPECT_EQ(got.getThread(), member.getThread());
  }
  for (Poco::Logger* l : {&a, &b}) l->setChannel(nullptr);
}

// Written line by line with a small rotation size, the files are those the library's file
// channel leaves: the same archives by number, the same purge, the same bytes in each.
TEST(HelperLogFileTest, RotatesAndPurgesAsTheLibrarysFileChannel) {
  hx::testenv::TestFolder dir("helper-log");
  const fs::path theirs = dir.path() / "theirs", ours = dir.path() / "ours";
  fs::create_directories(theirs);
  fs::create_directories(ours);
  Poco::AutoPtr<Poco::FileChannel> reference(new Poco::FileChannel);
  reference->setProperty("rotation", "300");
  reference->setProperty("purgeCount", "3");
  reference->setProperty("path", (theirs / "hxntfs.log").string());
  reference->open();
  Poco::AutoPtr<HelperLogFile> file(new HelperLogFile((ours / "hxntfs.log").string(), 300, 3));
  file->open();
  for (int i = 0; i < 120; ++i) {
    const Poco::Message msg("HxNtfs", "line " + std::to_string(i) + std::string(i % 7, 'x'),
                            Poco::Message::PRIO_TRACE);
    reference->log(msg);
    file->log(msg);
  }
  reference->close();
  file->close();
  const auto want = folderContents(theirs);
  EXPECT_EQ(folderContents(ours), want);
  EXPECT_EQ(want.size(), 4u);  // the file and three archives
}

// After close() the next line opens the path afresh: a file moved away meanwhile keeps only the
// lines written before the close, and the new file at the path takes the next ones; the size
// counted for rotation starts from that new file's own size.
TEST(HelperLogFileTest, TheLineAfterACloseOpensThePathAfresh) {
  hx::testenv::TestFolder dir("helper-log-reopen");
  const fs::path path = dir.path() / "hxntfs.log", moved = dir.path() / "moved.log";
  Poco::AutoPtr<HelperLogFile> file(new HelperLogFile(path.string(), 10, 5));
  const auto line = [&](const std::string& text) {
    file->log(Poco::Message("HxNtfs", text, Poco::Message::PRIO_TRACE));
  };
  line("one");
  file->close();
  fs::rename(path, moved);
  line("two");        // a new file of 4 bytes (5 with a Windows line end)
  line("three");      // 10 bytes in all: the bound
  line("four");       // rotates first
  file->close();
#ifdef _WIN32
  const std::string eol = "\r\n";
#else
  const std::string eol = "\n";
#endif
  EXPECT_EQ(readFile(moved), "one" + eol);
  EXPECT_EQ(readFile(path.string() + ".0"), "two" + eol + "three" + eol);
  EXPECT_EQ(readFile(path), "four" + eol);
}

// Lines of many threads at once each arrive whole and once, across rotations.
TEST(HelperLogFileTest, LinesOfManyThreadsStayWhole) {
  hx::testenv::TestFolder dir("helper-log-threads");
  const fs::path path = dir.path() / "hxntfs.log";
  Poco::AutoPtr<HelperLogFile> file(new HelperLogFile(path.string(), 20000, 1000));
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) {
        file->log(Poco::Message("HxNtfs",
                                "t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                                    std::string(40, static_cast<char>('a' + t)),
                                Poco::Message::PRIO_TRACE));
      }
    });
  }
  for (auto& th : threads) th.join();
  file->close();
  std::set<std::string> lines;
  std::size_t files = 0;
  for (const auto& [name, text] : folderContents(dir.path())) {
    ++files;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
#ifdef _WIN32
      ASSERT_TRUE(!line.empty() && line.back() == '\r') << name;
      line.pop_back();
#endif
      EXPECT_TRUE(lines.insert(line).second) << line;
    }
  }
  EXPECT_GT(files, 1u);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string want = "t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                               std::string(40, static_cast<char>('a' + t));
      EXPECT_TRUE(lines.count(want)) << want;
    }
  }
}

}  // namespace
