#include "pkg/http/server/testing/hostile_client.h"

#include "os/open_files.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <psapi.h>
#include <windows.h>
#endif

namespace hx::http::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

tcp::endpoint Loopback(int port, const std::string& address = "127.0.0.1") {
  return {net::ip::make_address(address), static_cast<unsigned short>(port)};
}

// A socket bound to the loopback address `source`, to connect from there.
bool OpenFrom(tcp::socket& s, const std::string& source) {
  ErrorCode ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.bind(Loopback(0, source), ec);
  return !ec;
}

// Runs `io` until `done` or until `limit` passes; false on the time limit.
bool RunUntil(net::io_context& io, const bool& done, std::chrono::milliseconds limit) {
  io.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    io.run_one_for(std::chrono::milliseconds(100));
    if (io.stopped()) io.restart();
  }
  return done;
}

// Writes all of `bytes`; nullopt when the write did not end within `limit`.
std::optional<ErrorCode> WriteFor(net::io_context& io, tcp::socket& s, const std::string& bytes,
                                  std::chrono::milliseconds limit) {
  bool done = false;
  ErrorCode result;
  net::async_write(s, net::buffer(bytes), [&](const ErrorCode& ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!RunUntil(io, done, limit)) {
    ErrorCode ignored;
    s.cancel(ignored);
    RunUntil(io, done, std::chrono::seconds(5));
    return std::nullopt;
  }
  return result;
}

// Reads what comes into `out` (its first 64 KiB) until the server closes or resets, then sets
// `done`; the reads run while `io` does.
struct Reading {
  tcp::socket& s;
  std::string& out;
  bool done = false;
  std::vector<char> buf = std::vector<char>(16 << 10);
  void Start() {
    s.async_read_some(net::buffer(buf), [this](const ErrorCode& ec, std::size_t n) {
      if (out.size() < (64 << 10)) out.append(buf.data(), n);
      if (ec) {
        done = true;
        return;
      }
      Start();
    });
  }
  // Waits for the close; false when it did not come within `limit`.
  bool Finish(net::io_context& io, std::chrono::milliseconds limit) {
    if (RunUntil(io, done, limit)) return true;
    ErrorCode ignored;
    s.cancel(ignored);
    RunUntil(io, done, std::chrono::seconds(5));
    return false;
  }
};

std::size_t ProcStatusRss(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::size_t kb = 0;
      fields >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

}  // namespace

std::size_t ResidentBytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return pmc.WorkingSetSize;
#else
  return ProcStatusRss("/proc/self/status");
#endif
}

std::size_t ResidentBytesOf(long pid) {
  return ProcStatusRss("/proc/" + std::to_string(pid) + "/status");
}

FloodResult FloodRequest(int port, Flood kind, std::uint64_t total, std::size_t give_up_growth,
                         const std::string& path, long rss_pid, const std::string& extra_headers) {
  auto rss = [rss_pid] { return rss_pid == 0 ? ResidentBytes() : ResidentBytesOf(rss_pid); };
  FloodResult result;
  net::io_context io;
  tcp::socket s(io);
  ErrorCode ec;
  s.connect(Loopback(port), ec);
  if (ec) return result;
  const std::size_t start = rss();

  std::string head, piece;
  switch (kind) {
    case Flood::kEndlessLine:
      head = "GET " + path + "?";
      piece.assign(64 << 10, 'a');
      break;
    case Flood::kEndlessHeaders:
      head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
      for (int i = 0; piece.size() < (64 << 10); ++i) piece += "X-" + std::to_string(i) + ": v\r\n";
      break;
    case Flood::kChunkedBody: {
      head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      const std::string data(64 << 10, ' ');
      piece = "10000\r\n" + data + "\r\n";
      break;
    }
  }
  // The server's answer is read while the flood goes on: a refusal comes early, and the reset
  // of a close with unread bytes would drop it if it were read only at the end.
  std::string reply;
  Reading reading{s, reply};
  reading.Start();
  auto sent = WriteFor(io, s, head, std::chrono::seconds(10));
  bool stalled = !sent.has_value();
  bool failed = sent && *sent;
  result.sent = head.size();
  while (!stalled && !failed && !reading.done && result.sent < total) {
    sent = WriteFor(io, s, piece, std::chrono::seconds(10));
    if (!sent)
      stalled = true;
    else if (*sent)
      failed = true;
    else
      result.sent += piece.size();
    if (result.sent % (1 << 20) < piece.size()) {
      const std::size_t now = rss();
      if (now > start) result.peak_growth = std::max(result.peak_growth, now - start);
      if (result.peak_growth >= give_up_growth) break;
    }
  }
  // Whether the server closed: a reset counts as closed.
  ErrorCode ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  result.closed = reading.Finish(io, std::chrono::seconds(20));
  const std::size_t now = rss();
  if (now > start) result.peak_growth = std::max(result.peak_growth, now - start);
  result.reply = std::move(reply);
  return result;
}

struct SlowClients::State {
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::vector<std::unique_ptr<net::steady_timer>> timers;
  std::atomic<int> connected{0};
  std::atomic<int> closed{0};
  std::thread thread;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
};

namespace {

// Sends the next header line after `every`, for as long as the connection is open.
void Drip(const std::shared_ptr<SlowClients::State>& st, std::size_t i,
          std::chrono::milliseconds every, int n) {
  st->timers[i]->expires_after(every);
  st->timers[i]->async_wait([st, i, every, n](const ErrorCode& ec) {
    if (ec) return;
    auto line = std::make_shared<std::string>("X-Slow-" + std::to_string(n) + ": 1\r\n");
    net::async_write(*st->sockets[i], net::buffer(*line),
                     [st, i, every, n, line](const ErrorCode& wec, std::size_t) {
                       if (wec) {
                         ++st->closed;
                         return;
                       }
                       Drip(st, i, every, n + 1);
                     });
  });
}

// Counts the connection as closed by the server once a read ends (the server sends nothing
// else to a request it never saw the end of, bar a refusal).
void Watch(const std::shared_ptr<SlowClients::State>& st, std::size_t i) {
  auto buf = std::make_shared<std::array<char, 512>>();
  st->sockets[i]->async_read_some(net::buffer(*buf),
                                  [st, i, buf](const ErrorCode& ec, std::size_t) {
                                    if (ec) {
                                      if (ec != net::error::operation_aborted) {
                                        ++st->closed;
                                        st->timers[i]->cancel();
                                      }
                                      return;
                                    }
                                    Watch(st, i);
                                  });
}

}  // namespace

SlowClients::SlowClients(int port, int count, std::chrono::milliseconds every)
    : state_(std::make_shared<State>()) {
  auto& st = *state_;
  st.work.emplace(st.io.get_executor());
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<tcp::socket>(st.io);
    ErrorCode ec;
    s->connect(Loopback(port), ec);
    if (ec) break;
    const std::string start = "GET /check/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    net::write(*s, net::buffer(start), ec);
    if (ec) break;
    st.sockets.push_back(std::move(s));
    st.timers.push_back(std::make_unique<net::steady_timer>(st.io));
    ++st.connected;
  }
  for (std::size_t i = 0; i < st.sockets.size(); ++i) {
    Drip(state_, i, every, 0);
    Watch(state_, i);
  }
  st.thread = std::thread([s = state_] { s->io.run(); });
}

SlowClients::~SlowClients() {
  net::post(state_->io, [s = state_] {
    for (auto& t : s->timers) t->cancel();
    for (auto& sock : s->sockets) {
      ErrorCode ignored;
      sock->close(ignored);
    }
    s->work.reset();
  });
  state_->thread.join();
}

int SlowClients::Connected() const { return state_->connected; }
int SlowClients::ClosedByServer() const { return state_->closed; }

int GetStatus(int port, const std::string& path, std::chrono::milliseconds limit,
              const std::string& extra_headers, const std::string& source) {
  net::io_context io;
  tcp::socket s(io);
  if (!OpenFrom(s, source)) return -1;
  bool done = false;
  ErrorCode result;
  s.async_connect(Loopback(port), [&](const ErrorCode& ec) {
    result = ec;
    done = true;
  });
  const auto start = std::chrono::steady_clock::now();
  if (!RunUntil(io, done, limit) || result) return -1;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                          "Connection: close\r\n\r\n";
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - (std::chrono::steady_clock::now() - start));
  };
  auto sent = WriteFor(io, s, req, left());
  if (!sent || *sent) return -1;
  std::string reply;
  Reading reading{s, reply};
  reading.Start();
  if (!reading.Finish(io, left())) return -1;
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return -1;
  return std::atoi(reply.substr(9, 3).c_str());
}

int Exchange::Answers() const {
  // One response after the other, each head followed by its Content-Length of body.
  int n = 0;
  std::size_t at = 0;
  while (reply.compare(at, 7, "HTTP/1.") == 0) {
    ++n;
    const std::size_t end = reply.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    std::string head = reply.substr(at, end - at);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t length = head.find("\r\ncontent-length:");
    const bool interim = head.compare(9, 1, "1") == 0;
    at = end + 4 +
         (interim || length == std::string::npos
              ? 0
              : std::strtoul(head.c_str() + length + 17, nullptr, 10));
  }
  return n;
}

Exchange SendAndRead(int port, const std::string& bytes, std::chrono::milliseconds limit) {
  Exchange out;
  net::io_context io;
  tcp::socket s(io);
  ErrorCode ec;
  s.connect(Loopback(port), ec);
  if (ec) return out;
  Reading reading{s, out.reply};
  reading.Start();
  (void)WriteFor(io, s, bytes, limit);
  out.closed = reading.Finish(io, limit);
  return out;
}

RefusedBodies SendRefusedBodies(int port, const std::string& path, const std::string& headers,
                                int count, std::uint64_t declared, int status, long rss_pid) {
  auto rss = [rss_pid] { return rss_pid == 0 ? ResidentBytes() : ResidentBytesOf(rss_pid); };
  RefusedBodies result;
  const std::size_t start = rss();
  auto measure = [&] {
    const std::size_t now = rss();
    if (now > start) result.peak_growth = std::max(result.peak_growth, now - start);
  };
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(declared) + "\r\n\r\n";
  const std::string piece(1 << 20, ' ');
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    ErrorCode ec;
    s->connect(Loopback(port), ec);
    if (ec) break;
    std::string reply;
    Reading reading{*s, reply};
    reading.Start();
    auto sent = WriteFor(io, *s, head, std::chrono::seconds(10));
    // All but the body's last byte, as long as the server takes it.
    for (std::uint64_t body = 0; sent && !*sent && !reading.done && body + 1 < declared;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), declared - 1 - body));
      sent = WriteFor(io, *s, piece.substr(0, n), std::chrono::seconds(2));
      body += n;
      if (body % (8 << 20) < n) measure();
    }
    const bool closed = reading.Finish(io, std::chrono::seconds(10));
    measure();
    const std::string want = "HTTP/1.1 " + std::to_string(status) + " ";
    if (closed && reply.rfind(want, 0) == 0) ++result.refused;
    if (i == 0) result.first_reply = reply.substr(0, reply.find('\r'));
    held.push_back(std::move(s));  // the client keeps its side open
  }
  measure();
  return result;
}

namespace {

// A keep-alive connection that makes a request, then rests until asked for the next one.
struct Caller {
  explicit Caller(net::io_context& io) : s(io) {}
  tcp::socket s;
  std::string reply;
  std::array<char, 4096> buf{};
};

// One request on the caller's connection and its whole answer (head and Content-Length body);
// false when none came within `limit`.
bool Call(net::io_context& io, Caller& c, const std::string& request,
          std::chrono::milliseconds limit) {
  auto sent = WriteFor(io, c.s, request, limit);
  if (!sent || *sent) return false;
  c.reply.clear();
  bool done = false, ok = false;
  std::function<void()> more = [&] {
    c.s.async_read_some(net::buffer(c.buf), [&](const ErrorCode& ec, std::size_t n) {
      if (ec) {
        done = true;
        return;
      }
      c.reply.append(c.buf.data(), n);
      const std::size_t end = c.reply.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = c.reply.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::strtoul(c.reply.c_str() + at + 16, nullptr, 10);
        if (c.reply.size() >= end + 4 + length) {
          ok = c.reply.rfind("HTTP/1.1 ", 0) == 0;
          done = true;
          return;
        }
      }
      more();
    });
  };
  more();
  if (!RunUntil(io, done, limit)) {
    ErrorCode ignored;
    c.s.cancel(ignored);
    RunUntil(io, done, std::chrono::seconds(5));
    return false;
  }
  return ok;
}

}  // namespace

FairShareResult CheckFairShares(int port, const std::string& path, const std::string& headers,
                                int held, int callers) {
  (void)hx::os::RaiseOpenFileLimit();  // this process holds every one of the connections
  FairShareResult result;
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> hold;
  for (int i = 0; i < held; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    ErrorCode ec;
    if (!OpenFrom(*s, "127.0.0.1")) break;
    s->connect(Loopback(port), ec);
    if (ec) break;
    net::write(*s, net::buffer("G", 1), ec);  // fails only where the server closed it already
    hold.push_back(std::move(s));
    ++result.held;
  }
  auto newcomer = [&] {
    ++result.newcomers;
    if (GetStatus(port, path, std::chrono::seconds(2), headers, "127.0.0.2") > 0) {
      ++result.newcomers_answered;
    }
  };
  newcomer();
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  std::vector<std::unique_ptr<Caller>> calling;
  for (int i = 0; i < callers; ++i) {
    auto c = std::make_unique<Caller>(io);
    ErrorCode ec;
    if (!OpenFrom(c->s, "127.0.0.3")) break;
    c->s.connect(Loopback(port), ec);
    ++result.calls;
    if (!ec && Call(io, *c, request, std::chrono::seconds(10))) ++result.calls_answered;
    calling.push_back(std::move(c));
  }
  newcomer();
  for (auto& c : calling) {  // the same connections, rested
    ++result.calls;
    if (Call(io, *c, request, std::chrono::seconds(10))) ++result.calls_answered;
  }
  newcomer();
  return result;
}

std::vector<FramingCase> FramingCases(const std::string& path, const std::string& headers) {
  const std::string post = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                           "Content-Type: application/json\r\n";
  const std::string smuggled = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  std::string hex;
  for (std::size_t n = smuggled.size(); n > 0; n /= 16) hex.insert(hex.begin(), "0123456789abcdef"[n % 16]);
  return {
      {"Transfer-Encoding: gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"Transfer-Encoding: identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled},
      {"Transfer-Encoding: chunked, identity",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled},
      {"Transfer-Encoding: gzip, chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + hex + "\r\n" + smuggled + "\r\n0\r\n\r\n" +
           smuggled},
      {"a folded header line",
       "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "X-Folded: one\r\n two\r\n\r\n" +
           smuggled},
      {"HTTP/1.1 without Host", "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n" + smuggled},
      {"two Host fields",
       "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.org\r\n" + headers + "\r\n" +
           smuggled},
  };
}

}  // namespace hx::http::testing
