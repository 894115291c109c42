// pkg/testenv/private_servers.h: test servers of a test's own, for tests that stop, restart or
// cut them. scripts/servers.sh starts them as a private instance: loopback ports picked free
// for this object, a node name, data, logs and pid files of their own under the build tree, so
// that the servers every other test shares are never touched.
//
//   hx::testenv::PrivateServers servers;
//   ASSERT_TRUE(servers.Start("rabbitmq")) << servers.Output();
//   ... servers.Env("HX_TEST_AMQP") ...
//   ASSERT_TRUE(servers.Restart("rabbitmq")) << servers.Output();
//
// The destructor stops whatever was started and removes the instance's folder.
// Thread-safety: one object per test, used from one thread.
#pragma once

#include <map>
#include <set>
#include <string>

namespace hx::testenv {

class PrivateServers {
 public:
  PrivateServers();
  ~PrivateServers();
  PrivateServers(const PrivateServers&) = delete;
  PrivateServers& operator=(const PrivateServers&) = delete;

  // servers.sh start|restart|stop for the named server (etcd, memcached, mongo, rabbitmq) of
  // this instance; true when it answers (or, for Stop, when it is stopped). Start and Restart
  // take the exports the script prints into Env.
  bool Start(const std::string& server);
  bool Restart(const std::string& server);
  bool Stop(const std::string& server);
  // servers.sh cut|uncut: every packet to or from the server's client port is answered with a
  // reset (open connections break, new ones are refused) while the server runs on; Uncut takes
  // the cut away. Needs root and nft: CanCut says whether this machine has both.
  bool Cut(const std::string& server);
  bool Uncut(const std::string& server);
  static bool CanCut();

  // An HX_TEST_* variable of this instance ("" before Start); the script's last output.
  std::string Env(const std::string& variable) const;
  const std::string& Output() const { return output_; }
  const std::string& Instance() const { return instance_; }
  // The process id of a server that Start started (the broker's VM for rabbitmq); 0 when none.
  int Pid(const std::string& server) const;

 private:
  bool Run(const std::string& command, const std::string& server);

  std::string instance_;
  std::map<std::string, std::string> ports_;  // HX_*_PORT for the script
  std::map<std::string, std::string> env_;    // HX_TEST_* it printed
  std::string output_;
  std::set<std::string> cut_;  // servers whose port is cut now
  bool started_ = false;
};

}  // namespace hx::testenv
