// php.exe of the Windows tests: wine cannot start the Linux php-cli, so this stand-in plays the
// orchestrator's PHP test workers under the worker command line (<source> --port <n>
// --max_messages <m> ...), the source's file name choosing which one:
//   worker_server_down.php  prints "server down", then waits to be ended;
//   worker_no_listen.php    prints "server ok" but listens nowhere, then waits to be ended;
//   worker_hang_start.php   never becomes ready;
//   worker.php              actor/workers/consumer/testdata/worker.php: what it does with a
//                           message depends on the message's topic (the table there);
//   any other               app/testdata/recording_worker.php (scripts/win-orchestrator-test.sh):
//                           appends "<id> <data>" per message to the file HX_WORKER_LOG names
//                           (handled.log beside the program without it); data beginning with
//                           "fail" is answered "message failed <id>" and not recorded, data
//                           beginning with "slow" is answered after 50 ms. The script path it
//                           was handed goes to the file beside it with ".source" appended.
// Its arguments and its files are read in UTF-16, so that a program folder or a script path with
// any letters reaches it as it is.
// Messages come as "SIZE=" and 16 digits, then the message's JSON, of which only the string
// members "id", "topic" and "data" are read, without escapes (the tests' ids and topics hold
// none). After --max_messages messages the worker answers "stop" and ends (recycling).
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: it brings windows.h after itself.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void Append(const std::wstring& file, const std::string& line) {
  if (std::FILE* f = ::_wfopen(file.c_str(), L"ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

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

void SendAll(SOCKET s, const std::string& text) {
  for (std::size_t off = 0; off < text.size();) {
    const int n = ::send(s, text.data() + off, static_cast<int>(text.size() - off), 0);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

[[noreturn]] void WaitToBeEnded() {
  for (;;) ::Sleep(INFINITE);
}

// The answer of worker.php to a message of `topic` (a "wrongid" message's stale verdict goes out
// on `conn` first); sets `end` when the worker ends after sending it.
std::string TopicAnswer(SOCKET conn, const std::string& topic, const std::string& id,
                        const std::string& json, const std::string& ready, bool& end) {
  if (topic == "failed") return "message failed " + id + "\n" + ready + "\n";
  if (topic == "stop") {
    end = true;
    return "message ok " + id + "\nstop\n";
  }
  if (topic == "crash") std::exit(3);
  if (topic == "hang") WaitToBeEnded();
  if (topic == "wrongid") {
    SendAll(conn, "message ok not-" + id + "\n");
    ::Sleep(20);
  }
  if (topic == "noid") return "message ok\n" + ready + "\n";
  if (topic == "staleinone")
    return "message ok not-" + id + "\nmessage ok " + id + "\n" + ready + "\n";
  if (topic == "twicenoid") return "message ok\nmessage ok\n" + ready + "\n";
  if (topic == "twice") return "message ok " + id + "\nmessage ok " + id + "\n" + ready + "\n";
  if (topic == "echo") Say(("got " + json).c_str());
  if (topic == "slow") ::Sleep(200);
  return "message ok " + id + "\n" + ready + "\n";
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(Utf8(wide_argv[i]));
  int port = 0;
  long max_messages = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "--port") port = std::atoi(argv[i + 1].c_str());
    if (argv[i] == "--max_messages") max_messages = std::atol(argv[i + 1].c_str());
  }
  const std::string script = argc > 1 ? argv[1] : "";
  const std::string source = script.substr(script.find_last_of("/\\") + 1);
  if (source == "worker_server_down.php") {
    Say("server down");
    WaitToBeEnded();
  }
  if (source == "worker_no_listen.php") {
    Say("server ok");
    WaitToBeEnded();
  }
  if (source == "worker_hang_start.php") WaitToBeEnded();
  const bool by_topic = source == "worker.php";

  std::wstring log;
  if (const wchar_t* named = ::_wgetenv(L"HX_WORKER_LOG")) {
    log = named;
  } else {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    log = std::wstring(path, n);
    log = log.substr(0, log.find_last_of(L'\\') + 1) + L"handled.log";
  }
  if (!by_topic) Append(log + L".source", script);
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
    std::fprintf(stderr, "cannot listen\n");
    Say("server down");
    return 1;
  }
  std::fprintf(stderr, "worker starting on %d\n", port);
  std::fflush(stderr);
  Say("server ok");
  SOCKET conn = ::accept(server, nullptr, nullptr);
  if (conn == INVALID_SOCKET) return 1;
  std::string header, json;
  long handled = 0;
  while (ReadExact(conn, header, 21)) {
    if (header.rfind("SIZE=", 0) != 0) {
      std::fprintf(stderr, "bad header\n");
      return 2;
    }
    if (!ReadExact(conn, json, std::strtoull(header.c_str() + 5, nullptr, 10))) break;
    const std::string id = Member(json, "id");
    const std::string ready = ++handled >= max_messages ? "stop" : "next";
    bool end = ready == "stop";
    std::string answer;
    if (by_topic) {
      answer = TopicAnswer(conn, Member(json, "topic"), id, json, ready, end);
    } else {
      const std::string data = Member(json, "data");
      if (data.rfind("fail", 0) == 0) {
        answer = "message failed " + id + "\n" + ready + "\n";
      } else {
        if (data.rfind("slow", 0) == 0) ::Sleep(50);
        Append(log, id + " " + data);
        answer = "message ok " + id + "\n" + ready + "\n";
      }
    }
    SendAll(conn, answer);
    if (end) {
      ::Sleep(50);
      return 0;
    }
  }
  return 0;
}
