// pkg/http/server/testing/hostile_client.h: the clients a server on the internet must survive,
// for the tests of every listener: a request head or chunked body without end, and connections
// that send a request a line at a time and never finish it. Each wait here is bounded.
//
//   auto r = FloodRequest(port, Flood::kEndlessLine, 1ull << 30, kBound);
//   EXPECT_TRUE(r.closed); EXPECT_LT(r.peak_growth, kBound);
//
//   SlowClients slow(port, 200, std::chrono::seconds(2));   // open while it lives
//
// Works with Winsock as with POSIX sockets (Boost.Asio). Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hx::http::testing {

// The resident memory of this process in bytes; 0 where it cannot be read.
std::size_t ResidentBytes();
// The resident memory of process `pid` (Linux: /proc/<pid>/status); 0 where it cannot be read.
std::size_t ResidentBytesOf(long pid);

enum class Flood {
  kEndlessLine,     // one request line that never ends
  kEndlessHeaders,  // a request line, then short header lines without end
  kChunkedBody,     // a POST to `path` with a chunked body without end
};

// Every flood with its name, for tests and reports that try them all.
struct NamedFlood {
  Flood flood;
  const char* name;
};
inline constexpr NamedFlood kFloods[] = {{Flood::kEndlessLine, "endless request line"},
                                         {Flood::kEndlessHeaders, "endless header lines"},
                                         {Flood::kChunkedBody, "endless chunked body"}};

struct FloodResult {
  bool closed = false;          // the server closed (or reset) the connection
  std::uint64_t sent = 0;       // bytes the server took before that
  std::size_t peak_growth = 0;  // the most the resident memory rose above its start
  std::string reply;            // what the server answered, if anything
};

// Sends the flood to 127.0.0.1:`port` until the server closes the connection or `total` bytes
// went out; stops early once the memory rose by `give_up_growth` (the fault shown). `rss`
// measures the server: 0 reads this process (an in-process server), else that pid.
FloodResult FloodRequest(int port, Flood kind, std::uint64_t total, std::size_t give_up_growth,
                         const std::string& path = "/check/ping", long rss_pid = 0,
                         const std::string& extra_headers = "");

// `count` connections to 127.0.0.1:`port`, each sending the start of a GET request and then one
// header line every `every`, never ending it, while the object lives (on a thread of its own).
class SlowClients {
 public:
  SlowClients(int port, int count, std::chrono::milliseconds every);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;
  // How many connected (all once the constructor returns, or it gave up after 10 s).
  int Connected() const;
  // How many of them the server has closed so far.
  int ClosedByServer() const;

  struct State;  // the sockets and the thread that drives them

 private:
  std::shared_ptr<State> state_;
};

// One plain "GET `path`" on a connection of its own; the status, or -1 when no answer came
// within `limit`. `source`: the loopback address the connection comes from.
int GetStatus(int port, const std::string& path, std::chrono::milliseconds limit,
              const std::string& extra_headers = "", const std::string& source = "127.0.0.1");

// `bytes` sent on a connection of its own, then everything the server answers until it closes
// (or `limit` passes).
struct Exchange {
  bool closed = false;  // the server closed the connection within the limit
  std::string reply;    // its first 64 KiB
  // The responses in the reply (interim ones included).
  int Answers() const;
};
Exchange SendAndRead(int port, const std::string& bytes, std::chrono::milliseconds limit);

// `count` requests, each on a connection of its own, whose heads declare a body of `declared`
// bytes that then follows; the server is to refuse each on its head and close before the
// body is read. Sends up to the whole body on each (all connections held open until the end).
struct RefusedBodies {
  int refused = 0;              // answered with `status` and closed
  std::string first_reply;      // the first connection's answer
  std::size_t peak_growth = 0;  // the most the server's memory rose above its start
};
RefusedBodies SendRefusedBodies(int port, const std::string& path, const std::string& headers,
                                int count, std::uint64_t declared, int status, long rss_pid);

// A listener full of one source's connections still answers others (fair shares):
// `held` connections from 127.0.0.1 that each send one byte of a head and nothing more, and
// `callers` keep-alive connections from 127.0.0.3 that each make a request, rest, and make
// another on the same connection, while requests from 127.0.0.2 are answered within 2 s.
struct FairShareResult {
  int held = 0;                // of the one-byte connections, opened
  int newcomers = 0;           // requests from 127.0.0.2 made
  int newcomers_answered = 0;  // and answered within 2 s
  int calls = 0;               // requests of the keep-alive callers
  int calls_answered = 0;      // and answered
};
FairShareResult CheckFairShares(int port, const std::string& path, const std::string& headers,
                                int held, int callers);

// The requests whose framing HTTP/1.1 does not allow, for `path` with `headers`: each is to be
// answered 400 (or 501 for a coding the server does not know) once, and the connection closed.
struct FramingCase {
  std::string name;
  std::string bytes;
};
std::vector<FramingCase> FramingCases(const std::string& path, const std::string& headers);

}  // namespace hx::http::testing
