// hx_ntfs_load: the load client of bench/ntfs_check.sh. Like the web application, it opens one
// connection per request.
//
//   hx_ntfs_load check <port> <clients> <requests> <list>      GET /check for the list's lines
//   hx_ntfs_load checkmulti <port> <clients> <list> <users> <per>  POST /checkmulti, <per> paths
//                                                                  a request, every (user, path)
//                                                                  pair once
// <list> holds one path a line; <users> one account a line. `check` asks the pairs of the
// list's paths with the accounts "daemon", round robin. Prints requests (and paths) per second.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ntfs/lines.h"

namespace {

std::string Encode(const std::string& text) {
  std::string out;
  Poco::URI::encode(text, "&=+?#/%", out);
  return out;
}

// One exchange on a new connection; true when the reply starts with a 200 status line.
bool Exchange(Poco::UInt16 port, const std::string& request) {
  try {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string reply;
    char buf[16384];
    int n;
    while ((n = socket.receiveBytes(buf, sizeof buf)) > 0) reply.append(buf, n);
    return reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200");
  } catch (const Poco::Exception&) {
    return false;
  }
}

// Runs `requests` on `clients` threads; returns the seconds taken and the failures.
template <class Make>
std::pair<double, int> Drive(int clients, std::size_t requests, Make make, Poco::UInt16 port) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < requests;) {
        if (!Exchange(port, make(i))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, failures.load()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: see the comment at the top of hx_ntfs_load.cpp\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<Poco::UInt16>(std::atoi(argv[2]));
  const int clients = std::atoi(argv[3]);
  if (mode == "check") {
    const std::size_t requests = std::strtoull(argv[4], nullptr, 10);
    const std::vector<std::string> paths = ReadLines(argv[5]);
    std::vector<std::string> prepared;
    for (const auto& p : paths) {
      prepared.push_back("GET /check?path=" + Encode(p) +
                         "&user=daemon HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    auto [seconds, failures] = Drive(
        clients, requests, [&](std::size_t i) { return prepared[i % prepared.size()]; }, port);
    std::printf("check: %zu requests in %.3f s: %.0f requests/s (%d failed)\n", requests, seconds,
                static_cast<double>(requests) / seconds, failures);
    return 0;
  }
  if (mode == "checkmulti" && argc >= 7) {
    const std::vector<std::string> paths = ReadLines(argv[4]);
    const std::vector<std::string> users = ReadLines(argv[5]);
    const std::size_t per = std::strtoull(argv[6], nullptr, 10);
    std::vector<std::string> bodies;
    for (const auto& user : users) {
      for (std::size_t from = 0; from < paths.size(); from += per) {
        std::string body = "user=" + Encode(user);
        const std::size_t n = std::min(per, paths.size() - from);
        body += "&count=" + std::to_string(n);
        for (std::size_t i = 0; i < n; ++i) {
          body += "&path" + std::to_string(i) + "=" + Encode(paths[from + i]);
        }
        bodies.push_back("POST /checkmulti HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
      }
    }
    auto [seconds, failures] = Drive(
        clients, bodies.size(), [&](std::size_t i) { return bodies[i]; }, port);
    const double pairs = static_cast<double>(paths.size() * users.size());
    std::printf("checkmulti: %zu requests, %.0f paths in %.3f s: %.0f paths/s (%d failed)\n",
                bodies.size(), pairs, seconds, pairs / seconds, failures);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
