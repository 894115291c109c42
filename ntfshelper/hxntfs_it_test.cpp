// The built hxntfs, run as a program from a temporary program folder on its own port.
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "ntfshelper/testing/raw_http.h"
#include "os/open_files.h"
#include "os/process_launcher.h"
#include "os/testing/process_checks.h"
#include "pkg/testenv/certs.h"

namespace {

namespace fs = std::filesystem;
using hx::os::ChildProcess;

constexpr Poco::UInt16 kPort = 42742;

using Reply = hx::ntfs::testing::RawReply;

class HxNtfsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is the machine's: outside one ctest run (whose resource lock keeps the tests that
    // use it apart), another program may still hold it for a moment.
    ASSERT_TRUE(PortFree()) << "port " << kPort << " stays taken";
    fs::permissions(dir_.path(), fs::perms(0755));
    program_ = (dir_.path() / "hxntfs").string();
    fs::copy_file(HX_NTFS_PROGRAM, program_);
    auto certs = hx::testenv::TestCerts::Make(dir_.path() / "certs");
    ASSERT_TRUE(certs) << certs.error();
    fs::permissions(dir_.path() / "certs", fs::perms(0755));
    fs::copy_file(certs->client.cert, dir_.path() / "clientcert.pem");
    fs::copy_file(certs->ca.cert, dir_.path() / "clientca.pem");
    for (const char* name : {"clientcert.pem", "clientca.pem"}) {
      fs::permissions(dir_.path() / name, fs::perms(0644));
    }
  }
  void TearDown() override {
    if (child_) {
      child_->Kill();
      (void)child_->Wait();
    }
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name) << text;
  }
  std::string Log() const {
    std::ifstream in(dir_.path() / "hxntfs.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static bool PortFree() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      try {
        Poco::Net::ServerSocket probe;
        probe.bind(Poco::Net::SocketAddress("127.0.0.1", kPort), true, false);
        return true;
      } catch (const Poco::Exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return false;
  }

  // Starts the program (as `nobody` when asked and this process may switch users).
  void Start(const std::vector<std::string>& args = {}, bool unprivileged = false) {
    hx::os::LaunchOptions options{.program = program_, .args = args};
    if (unprivileged && ::geteuid() == 0) {
      options.program = "setpriv";
      options.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program_};
      options.args.insert(options.args.end(), args.begin(), args.end());
    }
    options.capture_stdout = false;
    options.capture_stderr = false;
    auto child = hx::os::DefaultProcessLauncher().Launch(options);
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
  }

  // Waits until the program answers on its port; false when it ended first.
  bool Answers() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (!hx::os::testing::IsRunning(child_->Pid())) return false;
      try {
        Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.1", kPort));
        return true;
      } catch (const Poco::Exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return false;
  }

  // The exit code once the program ended by itself or after `signal`.
  int End(int signal = 0) {
    if (signal != 0) ::kill(child_->Pid(), signal);
    (void)child_->Wait();
    const std::optional<int> code = child_->ExitCode();
    child_.reset();
    return code.value_or(-1);
  }

  int Run(const std::vector<std::string>& args = {}) {
    Start(args);
    return End();
  }

  static Reply Raw(const std::string& request) {
    return hx::ntfs::testing::RawHttp(kPort, request);
  }
  static Reply Get(const std::string& target) {
    return Raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  hx::testenv::TestFolder dir_{"hxntfs"};
  std::string program_;
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(HxNtfsProgramTest, StartsWithDefaultsAndStopsOnTermination) {
  Write("pathmap.ini", "[pathmaps]\nb = /srv/b\nA = /srv/a\n");
  Start();
  ASSERT_TRUE(Answers()) << Log();
  EXPECT_EQ(Get("/check").body,
            "<ntfscheck><result><perm></perm><status>ok</status><version>19.1</version></result>"
            "</ntfscheck>");
  EXPECT_NE(Get("/status").body.find("<realtime>0</realtime>"), std::string::npos);
  // No helper key configured: the guarded endpoints refuse every request.
  const std::string file = (dir_.path() / "clientca.pem").string();
  EXPECT_EQ(Get("/locked?key=&path=" + file).body,
            "<locked><result><status>0</status></result></locked>");
  EXPECT_EQ(End(SIGTERM), 0);

  const std::string log = Log();
  for (const char* line :
       {"T: ***********HX HELPER LOG STARTUP **********", "T: HELPER Build VERSION: 23.1.0.",
        "T: HELPER VERSION: 19.1", "I: Running App Arch   : 64 bit",
        "I: settings.bind address = 127.0.0.1", "I: settings.usestandard = 0",
        "I: settings.cacheexpiry = 30000", "I: settings.threadpoolsize = 40",
        "I: settings.threadmaxqueued = 64", "I: settings.threadmaxthreads = 30",
        "I: settings.threadidletime = 600", "T: misc.enable = 0",
        "T: Realtime Indexing Disabled because it is disabled in configuration...",
        "E: locked: Malformed Request Check Helper Key "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_LT(log.find("Adding Path Map: A --> /srv/a"), log.find("Adding Path Map: b --> /srv/b"));
  // Every line: month-day-year hours:minutes:seconds:milliseconds [thread id] priority: text.
  const std::regex form(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[[1-9]\d*\] [FCEWNIDT]: .*)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
  }
}

// Also: the shortest cache lifetime starts, and the realtime switch shows in /status.
TEST_F(HxNtfsProgramTest, SecretsNeverReachTheLog) {
  Write("realtimeconfig.ini", "[misc]\nenable = 1\n");
  Write("config.ini",
        "[settings]\nhelperkey = sEcReT-42\nclientkeypassphrase = pAsS-99\ncacheexpiry = 25\n");
  Start();
  ASSERT_TRUE(Answers()) << Log();
  const std::string file = (dir_.path() / "clientca.pem").string();
  EXPECT_EQ(Get("/locked?key=sEcReT-42&path=" + file).body,
            "<locked><result><status>1</status></result></locked>");
  // The switch is published once the worker has started, which may be just after the port opens.
  bool realtime = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !realtime && std::chrono::steady_clock::now() < until;) {
    realtime = Get("/status").body.find("<realtime>1</realtime>") != std::string::npos;
    if (!realtime) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(realtime);
  EXPECT_EQ(End(SIGINT), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Realtime Indexing Enabled..."), std::string::npos) << log;
  EXPECT_EQ(log.find("sEcReT-42"), std::string::npos) << log;
  EXPECT_EQ(log.find("pAsS-99"), std::string::npos) << log;
}

TEST_F(HxNtfsProgramTest, ExitCodes) {
  const struct {
    const char* config;
    bool tls_files;
    int want;
  } kCases[] = {
      {"[settings]\ncacheexpiry = 24\n", true, 70},
      {"[settings]\nthreadpoolsize = -100\n", true, 70},  // the pool's maximum below 2
      {"[settings]\nthreadmaxthreads = 0\n", true, 73},
      {"[settings]\nthreadmaxqueued = -1\n", true, 73},
      {"[settings]\naddress = 192.0.2.7\n", true, 73},  // not this machine's address
      {"", false, 70},                                  // the client TLS files are missing
  };
  for (const auto& c : kCases) {
    Write("config.ini", c.config);
    if (!c.tls_files) fs::remove(dir_.path() / "clientcert.pem");
    EXPECT_EQ(Run(), c.want) << c.config;
  }
  EXPECT_EQ(Run({"--no-such-option"}), 70);
  EXPECT_EQ(Run({"--help=3"}), 70);
  // The failing server start comes after the banner and the settings lines.
  EXPECT_NE(Log().find("settings.threadmaxthreads = 0"), std::string::npos);
}

TEST_F(HxNtfsProgramTest, HelpServesNothing) {
  fs::remove(dir_.path() / "clientcert.pem");  // no TLS set-up for the help
  for (const char* option : {"--help", "-h"}) {
    EXPECT_EQ(Run({option}), 0) << option;
  }
  EXPECT_THROW(Poco::Net::StreamSocket(Poco::Net::SocketAddress("127.0.0.1", kPort)),
               Poco::Exception);
}

TEST_F(HxNtfsProgramTest, RefusesAPortThatIsTaken) {
  Poco::Net::ServerSocket other(Poco::Net::SocketAddress("127.0.0.1", kPort));
  EXPECT_EQ(Run(), 73);
}

TEST_F(HxNtfsProgramTest, MalformedRequestsOverRawSockets) {
  Start();
  ASSERT_TRUE(Answers()) << Log();
  const struct {
    const char* request;
    const char* status;
  } kCases[] = {
      {"GET /%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /check?path=%ZZ&user=%00 HTTP/1.1\r\n\r\n", "HTTP/1.1 200"},
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: 9\r\n\r\nuser=%G&c", "HTTP/1.1 200"},
  };
  for (const auto& c : kCases) {
    const Reply r = Raw(c.request);
    EXPECT_TRUE(r.head.starts_with(c.status)) << c.request << " gave " << r.head;
  }
  // A request that ends early, then one that never ends, do not stop the service.
  { Poco::Net::StreamSocket cut(Poco::Net::SocketAddress("127.0.0.1", kPort)); }
  EXPECT_EQ(Get("/status").head.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(End(SIGTERM), 0);
}

// Slow callers hold no thread and no queue place: with 200 connections each sending a header line
// every two seconds (more than the 30 threads and 64 queue places of the defaults), new callers
// are answered while they hang on, and each slow one is closed unanswered after its deadline.
TEST_F(HxNtfsProgramTest, SlowCallersLeaveRoomForOthersAndAreClosedAtTheirDeadline) {
  Start();
  ASSERT_TRUE(Answers()) << Log();
  auto ask = [](const std::string& target) {
    std::string text;
    try {
      Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", kPort));
      socket.setReceiveTimeout(Poco::Timespan(10, 0));
      const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      socket.sendBytes(request.data(), static_cast<int>(request.size()));
      char buf[4096];
      for (int n; (n = socket.receiveBytes(buf, sizeof buf)) > 0;) text.append(buf, n);
    } catch (const Poco::Exception& e) {
      text += "[" + e.displayText() + "]";
    }
    return text;
  };
  const auto opened = std::chrono::steady_clock::now();
  std::vector<Poco::Net::StreamSocket> slow;
  for (int i = 0; i < 200; ++i) {
    slow.emplace_back(Poco::Net::SocketAddress("127.0.0.1", kPort));
    const std::string line = "GET /check?path=/slow" + std::to_string(i) + " HTTP/1.1\r\n";
    slow.back().sendBytes(line.data(), static_cast<int>(line.size()));
  }
  int refused = 0;
  for (int round = 0; round < 3; ++round) {
    for (auto& socket : slow) {
      try {
        const std::string line = "X-Slow-" + std::to_string(round) + ": waiting\r\n";
        socket.sendBytes(line.data(), static_cast<int>(line.size()));
      } catch (const Poco::Exception&) {
        ++refused;
      }
    }
    EXPECT_TRUE(ask("/status").starts_with("HTTP/1.1 200")) << "round " << round;
    EXPECT_TRUE(ask("/check").starts_with("HTTP/1.1 200")) << "round " << round;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the slow callers' pace
  }
  EXPECT_EQ(refused, 0);
  // Not one of them got an answer or was closed before its deadline (unless this machine took
  // that long to get here).
  if (std::chrono::steady_clock::now() - opened < std::chrono::seconds(12)) {
    int ended = 0;
    for (auto& socket : slow)
      ended += socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ);
    EXPECT_EQ(ended, 0);
  }
  // Each is closed once its deadline has passed, without a byte of answer.
  int closed = 0;
  std::string answered;
  for (auto& socket : slow) {
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    try {
      char buf[512];
      const int n = socket.receiveBytes(buf, sizeof buf);
      if (n == 0) ++closed;
      if (n > 0) answered.assign(buf, n);
    } catch (const Poco::Net::ConnectionResetException&) {
      ++closed;
    } catch (const Poco::Exception&) {
      // a time-out: still open
    }
  }
  EXPECT_EQ(closed, 200);
  EXPECT_EQ(answered, "");
  EXPECT_TRUE(ask("/status").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(End(SIGTERM), 0);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Slow bodies wait in the front as slow heads do, and so do idle connections: with 100 callers
// of each slow-body form (a body cut short, a 100 Continue never followed by the body, a chunked
// body that never comes) and then 1,100 idle ones, /status is answered within 2 s.
TEST_F(HxNtfsProgramTest, SlowBodiesAndIdleCallersLeaveRoomForStatus) {
  (void)hx::os::RaiseOpenFileLimit();
  Start();
  ASSERT_TRUE(Answers()) << Log();
  auto status = [] {
    try {
      Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", kPort));
      socket.setReceiveTimeout(Poco::Timespan(2, 0));
      const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      socket.sendBytes(request.data(), static_cast<int>(request.size()));
      char buf[64];
      const int n = socket.receiveBytes(buf, sizeof buf);
      return std::string(buf, static_cast<std::size_t>(std::max(n, 0))).substr(0, 12);
    } catch (const Poco::Exception& e) {
      return "[" + e.displayText() + "]";
    }
  };
  const std::string post = "POST /checkmulti HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const struct {
    const char* name;
    std::string bytes;
  } kForms[] = {
      {"a body cut short",
       post + "Content-Length: 65536\r\n\r\n" + std::string(32 << 10, 'u')},
      {"100 Continue and no body", post + "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked and no body", post + "Transfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& form : kForms) {
    std::vector<Poco::Net::StreamSocket> slow;
    for (int i = 0; i < 100; ++i) {
      slow.emplace_back(Poco::Net::SocketAddress("127.0.0.1", kPort));
      slow.back().sendBytes(form.bytes.data(), static_cast<int>(form.bytes.size()));
    }
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(status(), "HTTP/1.1 200") << form.name << ", round " << round;
    }
  }
  std::vector<Poco::Net::StreamSocket> idle;
  for (int i = 0; i < 1100; ++i) idle.emplace_back(Poco::Net::SocketAddress("127.0.0.1", kPort));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(status(), "HTTP/1.1 200") << "beside 1,100 idle connections, round " << round;
  }
  idle.clear();
  EXPECT_EQ(End(SIGTERM), 0);
}

// A /checkmulti body past its bound is refused (413) without being read whole, declared or
// chunked: 256 MiB of it leave hxntfs within 64 MiB of its start.
TEST_F(HxNtfsProgramTest, ACheckMultiBodyPastItsBoundIsRefused) {
  ::signal(SIGPIPE, SIG_IGN);
  Start();
  ASSERT_TRUE(Answers()) << Log();
  const int pid = static_cast<int>(child_->Pid());
  const long before = StatusKiB(pid, "VmRSS");
  ASSERT_GT(before, 0);
  const std::string post = "POST /checkmulti HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string piece(1 << 20, 'p');
  const std::string chunk = "100000\r\n" + piece + "\r\n";
  for (const bool chunked : {false, true}) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", kPort));
    socket.setSendTimeout(Poco::Timespan(10, 0));
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    const std::string head =
        post + (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 268435456\r\n\r\n");
    std::size_t sent = 0;
    try {
      socket.sendBytes(head.data(), static_cast<int>(head.size()));
      for (; sent < (std::size_t{256} << 20); sent += piece.size()) {
        const std::string& bytes = chunked ? chunk : piece;
        socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
      }
    } catch (const Poco::Exception&) {
      // refused and closed before the whole body went out
    }
    std::string reply;
    try {
      char buf[4096];
      for (int n; (n = socket.receiveBytes(buf, sizeof buf)) > 0;) reply.append(buf, n);
    } catch (const Poco::Exception&) {
      // a reset after the answer
    }
    EXPECT_LT(sent, std::size_t{256} << 20) << (chunked ? "chunked" : "declared");
    EXPECT_NE(reply.find("HTTP/1.1 413"), std::string::npos)
        << (chunked ? "chunked" : "declared") << ": " << reply.substr(0, 200);
    const long peak = StatusKiB(pid, "VmHWM");
    EXPECT_LT(peak - before, 64 * 1024) << "resident before " << before << " KiB, peak " << peak;
  }
  EXPECT_EQ(Get("/status").head.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(End(SIGTERM), 0);
}

// hxntfs.log is rotated once it reaches 10 MiB: the full file becomes .0, the earlier ones move
// up by one, and at most 10 rotated files stay (the oldest goes).
TEST_F(HxNtfsProgramTest, LogRotatesAtTenMebibytesKeepingTenFiles) {
  constexpr std::uintmax_t kLimit = 10 * 1024 * 1024;
  const fs::path log = dir_.path() / "hxntfs.log";
  Write("hxntfs.log", "earlier run\n");
  fs::resize_file(log, kLimit - 100);  // the banner's first lines take it past the limit
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 10; ++i) {
    const std::string name = "hxntfs.log." + std::to_string(i);
    Write(name, "old" + std::to_string(i));
    fs::last_write_time(dir_.path() / name, now - std::chrono::hours(i + 1));
  }
  Start();
  ASSERT_TRUE(Answers());
  EXPECT_EQ(End(SIGTERM), 0);

  const auto text = [&](const std::string& name) {
    std::ifstream in(dir_.path() / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::uintmax_t rotated = fs::file_size(dir_.path() / "hxntfs.log.0");
  EXPECT_GE(rotated, kLimit);
  EXPECT_LT(rotated, kLimit + 4096);  // rotated at the first line past the limit
  EXPECT_TRUE(text("hxntfs.log.0").starts_with("earlier run\n"));
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(text("hxntfs.log." + std::to_string(i)), "old" + std::to_string(i - 1)) << i;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "hxntfs.log.10"));
  EXPECT_LT(fs::file_size(log), 1024u * 1024u);
  EXPECT_NE(Log().find("Realtime Indexing Disabled"), std::string::npos);
}

TEST_F(HxNtfsProgramTest, ReadOnlyLogLeavesTheServiceWithoutALog) {
  const fs::path log = dir_.path() / "hxntfs.log";
  Write("hxntfs.log", "");
  fs::permissions(log, fs::perms(0444));
  Start({}, /*unprivileged=*/true);
  ASSERT_TRUE(Answers());
  const std::string account = ::geteuid() == 0 ? "nobody" : ::getpwuid(::geteuid())->pw_name;
  EXPECT_NE(Get("/status").body.find("<username>" + account + "</username>"), std::string::npos);
  EXPECT_EQ(End(SIGTERM), 0);
  EXPECT_EQ(fs::file_size(log), 0u);
}

}  // namespace
