// hx-hostile-probe: the hostile clients against a running program's listener, for the program
// tests (Linux programs, and Windows ones under wine, whose process is a Linux one here).
//
//   hx-hostile-probe PORT PID [GET_PATH [POST_PATH [HEADER_LINE [REFUSED_STATUS]]]]
//
// REFUSED_STATUS: the status a request without HEADER_LINE gets on its head (a listener that
// authenticates); then eight such requests with 32 MiB bodies are checked too.
//
// Prints one line per check; exit 0 when every check held, 1 otherwise, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/http/server/testing/hostile_client.h"

int main(int argc, char** argv) {
  using namespace hx::http::testing;
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s PORT PID [GET_PATH [POST_PATH [HEADER_LINE [REFUSED_STATUS]]]]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long pid = std::atol(argv[2]);
  const std::string get_path = argc > 3 ? argv[3] : "/check/ping";
  const std::string post_path = argc > 4 ? argv[4] : get_path;
  const std::string headers =
      argc > 5 && argv[5][0] != '\0' ? std::string(argv[5]) + "\r\n" : std::string();
  const int refused_status = argc > 6 ? std::atoi(argv[6]) : 0;
  constexpr std::size_t kBound = 64 << 20;
  bool held = true;
  for (const auto& f : kFloods) {
    const auto r =
        FloodRequest(port, f.flood, std::uint64_t{1} << 30, kBound,
                     f.flood == Flood::kChunkedBody ? post_path : get_path, pid, headers);
    const bool ok = r.closed && r.peak_growth < kBound;
    held = held && ok;
    std::printf("%s %s: %s after %llu MiB sent, memory +%zu MiB, answer \"%s\"\n",
                ok ? "ok" : "FAIL", f.name, r.closed ? "closed" : "still open",
                static_cast<unsigned long long>(r.sent >> 20), r.peak_growth >> 20,
                r.reply.substr(0, r.reply.find('\r')).c_str());
  }
  {
    SlowClients slow(port, 200, std::chrono::seconds(2));
    const int status = GetStatus(port, get_path, std::chrono::seconds(2), headers);
    const bool answered = slow.Connected() == 200 && status > 0;
    held = held && answered;
    std::printf("%s %d slow connections open: a new request got %s\n", answered ? "ok" : "FAIL",
                slow.Connected(), status > 0 ? std::to_string(status).c_str() : "no answer in 2 s");
  }
  if (refused_status != 0) {
    const auto r = SendRefusedBodies(port, post_path, "", 8, std::uint64_t{32} << 20,
                                     refused_status, pid);
    const bool ok = r.refused == 8 && r.peak_growth < (std::size_t{32} << 20);
    held = held && ok;
    std::printf("%s 8 heads of 32 MiB bodies refused: %d answered %d and closed, memory +%zu MiB, "
                "answer \"%s\"\n",
                ok ? "ok" : "FAIL", r.refused, refused_status, r.peak_growth >> 20,
                r.first_reply.c_str());
  }
  for (const auto& c : FramingCases(get_path, headers)) {
    const auto r = SendAndRead(port, c.bytes, std::chrono::seconds(10));
    const bool ok = r.closed && r.Answers() == 1 &&
                    (r.reply.rfind("HTTP/1.1 400 ", 0) == 0 || r.reply.rfind("HTTP/1.1 501 ", 0) == 0);
    held = held && ok;
    std::printf("%s %s: %d answer(s), %s, \"%s\"\n", ok ? "ok" : "FAIL", c.name.c_str(), r.Answers(),
                r.closed ? "closed" : "still open", r.reply.substr(0, r.reply.find('\r')).c_str());
  }
  {
    const auto r = SendAndRead(port, "GET " + get_path + " HTTP/1.0\r\n" + headers + "\r\n",
                               std::chrono::seconds(10));
    const bool ok = r.reply.rfind("HTTP/1.0 ", 0) == 0;
    held = held && ok;
    std::printf("%s an HTTP/1.0 request: \"%s\"\n", ok ? "ok" : "FAIL",
                r.reply.substr(0, r.reply.find('\r')).c_str());
  }
  {
    const auto r = CheckFairShares(port, get_path, headers, 600, 200);
    const bool ok = r.held == 600 && r.newcomers_answered == r.newcomers && r.calls_answered == r.calls;
    held = held && ok;
    std::printf("%s %d one-byte connections of 127.0.0.1: %d of %d requests of 127.0.0.2 answered "
                "within 2 s, %d of %d of 200 keep-alive callers of 127.0.0.3\n",
                ok ? "ok" : "FAIL", r.held, r.newcomers_answered, r.newcomers, r.calls_answered,
                r.calls);
  }
  std::fflush(stdout);
  return held ? 0 : 1;
}
