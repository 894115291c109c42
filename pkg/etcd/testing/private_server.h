// pkg/etcd/testing/private_server.h: a throw-away etcd server for tests that must not touch the
// shared one (compaction, authentication, TLS).
//
// Start() runs the `etcd` program on free loopback ports with a data folder under /tmp, waits
// until it answers and returns its client endpoint; the destructor stops exactly that process
// (by its pid) and removes the folder. Tests skip themselves when the program is missing.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/etcd/client.h"
#include "pkg/http/listen.h"

extern char** environ;

namespace hx::etcd::testing {

inline int FreePort() {
  auto port = hx::http::FreePort();
  return port ? *port : 0;
}

struct PrivateServerOptions {
  // When set: serve clients over TLS with these PEM files.
  std::string cert_file{};
  std::string key_file{};
};

class PrivateServer {
 public:
  PrivateServer() = default;
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  ~PrivateServer() { Stop(); }

  static bool Available() { return std::filesystem::exists("/usr/bin/etcd") || Which(); }

  // Starts the server; returns its client address ("127.0.0.1:<port>") or an empty text.
  // `ready` checks that it answers (it is given the endpoint). A port taken by someone else
  // between choosing and binding it makes etcd exit: then it is tried again on other ports.
  template <class Ready>
  std::string Start(const PrivateServerOptions& options, Ready ready) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string ep = StartOnce(options, ready);
      if (!ep.empty()) return ep;
      Stop();
    }
    return {};
  }

  template <class Ready>
  std::string StartOnce(const PrivateServerOptions& options, Ready ready) {
    dir_ = std::filesystem::temp_directory_path() /
           ("hx-etcd-" + std::to_string(::getpid()) + "-" + std::to_string(FreePort()));
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    int client_port = FreePort();
    int peer_port = FreePort();
    const bool tls = !options.cert_file.empty();
    std::string scheme = tls ? "https://" : "http://";
    std::string client_url = scheme + "127.0.0.1:" + std::to_string(client_port);
    std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port);
    std::vector<std::string> args = {"etcd",
                                     "--name",
                                     "t",
                                     "--data-dir",
                                     (dir_ / "data").string(),
                                     "--logger=zap",
                                     "--log-level=error",
                                     "--log-outputs",
                                     (dir_ / "etcd.log").string(),
                                     "--listen-client-urls",
                                     client_url,
                                     "--advertise-client-urls",
                                     client_url,
                                     "--listen-peer-urls",
                                     peer_url,
                                     "--initial-advertise-peer-urls",
                                     peer_url,
                                     "--initial-cluster",
                                     "t=" + peer_url};
    if (tls) {
      args.insert(args.end(), {"--cert-file", options.cert_file, "--key-file", options.key_file});
    }
    args_ = std::move(args);
    endpoint_ = "127.0.0.1:" + std::to_string(client_port);
    return Launch(ready);
  }

  // Stops the process and starts it again on the same data and ports.
  template <class Ready>
  std::string Restart(Ready ready) {
    Kill();
    return Launch(ready);
  }

  void Stop() {
    Kill();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  static bool Which() { return std::system("command -v etcd >/dev/null 2>&1") == 0; }

  template <class Ready>
  std::string Launch(Ready ready) {
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    // etcd logs to its file; its standard streams are not the test's, so a server left behind
    // by a test process that died holds no pipe of the test runner open.
    posix_spawn_file_actions_t streams;
    ::posix_spawn_file_actions_init(&streams);
    for (int fd : {0, 1, 2}) {
      ::posix_spawn_file_actions_addopen(&streams, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    const int spawned = ::posix_spawnp(&pid_, "etcd", &streams, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&streams);
    if (spawned != 0) {
      pid_ = 0;
      return {};
    }
    for (int i = 0; i < 150; ++i) {
      if (ready(endpoint_)) return endpoint_;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (a port in use)
        pid_ = 0;
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

  std::vector<std::string> args_;
  std::string endpoint_;
  pid_t pid_ = 0;
  std::filesystem::path dir_;
};

}  // namespace hx::etcd::testing
