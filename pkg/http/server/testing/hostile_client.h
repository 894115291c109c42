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
// within `limit`.
int GetStatus(int port, const std::string& path, std::chrono::milliseconds limit,
              const std::string& extra_headers = "");

}  // namespace hx::http::testing
