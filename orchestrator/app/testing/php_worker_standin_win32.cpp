// php.exe of the Windows orchestrator test (scripts/win-orchestrator-test.sh): wine cannot start
// the Linux php-cli, so this stand-in plays testdata/recording_worker.php under the name the
// orchestrator's `php.bin` gives. It takes the worker command line (<source> --port <n> ...),
// listens on 127.0.0.1:<n>, reports "server ok", takes the orchestrator's one connection and, per
// message ("SIZE=" and 16 digits, then the JSON of the message), appends "<id> <data>" to the file
// HX_WORKER_LOG names (handled.log beside the program without it) and answers "message ok <id>" and "next". Only the two string members "id"
// and "data" are read, without escapes (the test's messages hold none).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool ReadExact(SOCKET s, std::string& out, std::size_t n) {
  out.assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const int r = ::recv(s, out.data() + got, static_cast<int>(n - got), 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  }
  std::string log;
  if (const char* named = std::getenv("HX_WORKER_LOG")) {
    log = named;
  } else {
    char path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    log = std::string(path, n);
    log = log.substr(0, log.find_last_of('\\') + 1) + "handled.log";
  }
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET server = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server == INVALID_SOCKET ||
      ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 1) != 0) {
    std::fprintf(stderr, "cannot start\n");
    std::printf("server down\n");
    return 1;
  }
  std::printf("server ok\n");
  std::fflush(stdout);
  SOCKET conn = ::accept(server, nullptr, nullptr);
  if (conn == INVALID_SOCKET) return 1;
  std::string header, json;
  while (ReadExact(conn, header, 21)) {
    if (header.rfind("SIZE=", 0) != 0) return 2;
    if (!ReadExact(conn, json, std::strtoull(header.c_str() + 5, nullptr, 10))) break;
    const std::string id = Member(json, "id");
    std::ofstream(log, std::ios::app) << id << " " << Member(json, "data") << "\n";
    const std::string reply = "message ok " + id + "\nnext\n";
    ::send(conn, reply.data(), static_cast<int>(reply.size()), 0);
  }
  return 0;
}
