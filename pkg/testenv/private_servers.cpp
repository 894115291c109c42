#include "pkg/testenv/private_servers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "pkg/testenv/testenv.h"

namespace hx::testenv {
namespace {

// A loopback port nobody listens on now; the socket that found it stays bound until all ports of
// the instance are drawn, so that two draws never give the same port. The port lies below the
// kernel's ephemeral range (32768 and up on Linux): a server may start many seconds after the
// draw, and meanwhile any outgoing connection of the machine could take a port of that range as
// its own end, leaving the server "Address already in use".
int BindFree(std::vector<int>& held) {
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  for (int attempt = 0; attempt <= 100; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The last attempt takes any free port the kernel gives.
    a.sin_port = attempt < 100 ? htons(static_cast<std::uint16_t>(below_ephemeral(pick))) : 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      held.push_back(fd);
      return ntohs(a.sin_port);
    }
    ::close(fd);
  }
  return 0;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

PrivateServers::PrivateServers() : instance_(UniqueName("it")) {
  std::vector<int> held;
  for (const char* name : {"HX_ETCD_PORT", "HX_ETCD_PEER_PORT", "HX_MEMCACHED_PORT", "HX_MONGO_PORT",
                           "HX_AMQP_PORT", "HX_RABBIT_HTTP_PORT", "HX_RABBIT_DIST_PORT"})
    ports_[name] = std::to_string(BindFree(held));
  for (int fd : held) ::close(fd);
}

PrivateServers::~PrivateServers() {
  // A test that failed midway must not leave a port cut behind.
  for (const auto& server : std::set<std::string>(cut_)) Uncut(server);
  if (!started_) return;
  for (const char* server : {"rabbitmq", "etcd", "memcached", "mongo"}) Run("stop", server);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(HX_BUILD_DIR) / ("servers-" + instance_), ec);
}

bool PrivateServers::Start(const std::string& server) {
  started_ = true;
  return Run("start", server);
}
bool PrivateServers::Restart(const std::string& server) { return Run("restart", server); }
bool PrivateServers::Stop(const std::string& server) { return Run("stop", server); }
bool PrivateServers::Cut(const std::string& server) {
  cut_.insert(server);
  return Run("cut", server);
}

bool PrivateServers::Uncut(const std::string& server) {
  if (!Run("uncut", server)) return false;
  cut_.erase(server);
  return true;
}

bool PrivateServers::CanCut() {
  return ::geteuid() == 0 && std::system("command -v nft >/dev/null 2>&1") == 0;
}

int PrivateServers::Pid(const std::string& server) const {
  std::ifstream in(std::filesystem::path(HX_BUILD_DIR) / ("servers-" + instance_) / (server + ".pid"));
  int pid = 0;
  in >> pid;
  return pid;
}

std::string PrivateServers::Env(const std::string& variable) const {
  auto it = env_.find(variable);
  return it == env_.end() ? "" : it->second;
}

bool PrivateServers::Run(const std::string& command, const std::string& server) {
  std::string line = "HX_BUILD_DIR=" + Quote(HX_BUILD_DIR) + " HX_SERVERS_INSTANCE=" + Quote(instance_);
  for (const auto& [k, v] : ports_) line += " " + k + "=" + v;
  line += " " + Quote(std::string(HX_SOURCE_DIR) + "/scripts/servers.sh") + " " + command + " " +
          Quote(server) + " 2>&1";
  output_.clear();
  std::FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return false;
  std::array<char, 4096> buf;
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) output_ += buf.data();
  const int status = ::pclose(p);
  std::istringstream lines(output_);
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("export ")) continue;
    auto eq = l.find('=');
    if (eq != std::string::npos) env_[l.substr(7, eq - 7)] = l.substr(eq + 1);
  }
  return status == 0;
}

}  // namespace hx::testenv
