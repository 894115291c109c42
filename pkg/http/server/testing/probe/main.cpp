// hx-hostile-probe: the hostile clients against a running program's listener, for the program
// tests (Linux programs, and Windows ones under wine, whose process is a Linux one here).
//
//   hx-hostile-probe PORT PID [GET_PATH [POST_PATH [HEADER_LINE]]]
//
// Prints one line per check; exit 0 when every check held, 1 otherwise, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/http/server/testing/hostile_client.h"

int main(int argc, char** argv) {
  using namespace hx::http::testing;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT PID [GET_PATH [POST_PATH [HEADER_LINE]]]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long pid = std::atol(argv[2]);
  const std::string get_path = argc > 3 ? argv[3] : "/check/ping";
  const std::string post_path = argc > 4 ? argv[4] : get_path;
  const std::string headers = argc > 5 ? std::string(argv[5]) + "\r\n" : std::string();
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
  SlowClients slow(port, 200, std::chrono::seconds(2));
  const int status = GetStatus(port, get_path, std::chrono::seconds(2), headers);
  const bool answered = slow.Connected() == 200 && status > 0;
  held = held && answered;
  std::printf("%s %d slow connections open: a new request got %s\n", answered ? "ok" : "FAIL",
              slow.Connected(), status > 0 ? std::to_string(status).c_str() : "no answer in 2 s");
  std::fflush(stdout);
  return held ? 0 : 1;
}
