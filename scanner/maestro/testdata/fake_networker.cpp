// A stand-in networker for the conductor's tests: it claims its network through the real bridge
// and behaves as the first line of its configuration file says:
//   claim     claim, then run until a stop command or the owner's key goes; release; exit 0
//   exit3     exit with status 3 at once
//   silent    never claim; sleep until killed
//   stubborn  claim and ignore stop commands
//   crash     claim, release after 300 ms and exit 1
// Every start appends its arguments, one per line and then "--", to "<config>.args"; once it has
// claimed and watches its commands, it writes "<config>.watching".
// The etcd endpoint comes from HX_FAKE_ETCD.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/etcd/client.h"
#include "pkg/log/log.h"
#include "scanner/bridge/etcd_networker.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string id, maestro, config;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i") id = args[i + 1];
    if (args[i] == "-m") maestro = args[i + 1];
    if (args[i] == "-c") config = args[i + 1];
  }
  {
    std::ofstream out(config + ".args", std::ios::app);
    for (const auto& a : args) out << a << "\n";
    out << "--\n";
  }
  std::string mode;
  {
    std::ifstream in(config);
    std::getline(in, mode);
  }
  if (mode == "exit3") return 3;
  if (mode == "silent") {
    while (true) std::this_thread::sleep_for(1s);
  }
  const char* ep = std::getenv("HX_FAKE_ETCD");
  auto client = hx::etcd::Client::New({.endpoints = {ep ? ep : "127.0.0.1:2379"}});
  if (!client) return 2;
  auto ctx = hx::Context::WithCancel(hx::Context::Background());
  auto side = hx::scanner::bridge::NewEtcdNetworker(id, maestro, hx::log::Logger(), *client,
                                                    {hx::scanner::bridge::WithClaimLeaseTTL(2s)});
  auto commands = side->WatchCommands(ctx);
  if (!commands) return 2;
  if (!side->Register(ctx)) return 4;
  // The claim is visible before the command watch is set up (and the set-up drops commands
  // already there), so a test sends its commands once this file exists.
  std::ofstream(config + ".watching") << "1\n";
  if (mode == "crash") {
    std::this_thread::sleep_for(300ms);
    (void)side->Deregister(hx::Context::Background());
    return 1;
  }
  std::thread owner([&] {
    (void)side->WatchMaestro(ctx);
    if (mode != "stubborn") ctx.Cancel();
  });
  while (!ctx.Done()) {
    auto cmd = (*commands)->Receive(ctx.Token());
    if (!cmd) break;
    if (*cmd == "stop" && mode != "stubborn") ctx.Cancel();
  }
  ctx.Cancel();
  owner.join();
  (void)side->Deregister(hx::Context::Background());
  return 0;
}
