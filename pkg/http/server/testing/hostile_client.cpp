#include "pkg/http/server/testing/hostile_client.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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

tcp::endpoint Loopback(int port) {
  return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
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
              const std::string& extra_headers) {
  net::io_context io;
  tcp::socket s(io);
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

}  // namespace hx::http::testing
