/*
 * Builds a temporary install root and fills it with files and shell scripts that play outside
 * programs. Every placing method resolves its path through Native, so callers may use backslashes,
 * and the scripts all go through PlaceScript, which writes the file and then makes it executable.
 * The destructor stops the services registered in the state folder before that folder goes away.
 */
#include "panel/testing/fixture_root.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/service_registry.h"
#include "os/testing/nssm_stand_in.h"
#include "os/testing/test_programs.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync::testing {
namespace fs = std::filesystem;

namespace {

// A loopback port that nothing listens on now.
int FreeLoopbackPort() {
  // The zeroed address has port 0, which makes the kernel pick a free port at bind; getsockname
  // then reads back the choice. The socket is closed before returning so that another program can
  // bind the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

FixtureRoot::FixtureRoot() {
  // state_ is declared before root_, so its folder already exists here. The space in the name
  // means that commands built from this path need quoting.
  root_ = state_.Base() + "/install root";
  fs::create_directories(root_);
}

FixtureRoot::~FixtureRoot() {
  // Every service the test left running ends with it.
  auto& services = hx::os::DefaultServiceRegistry();
  // The names come from the registry's services key. If they cannot be read, both loops are
  // skipped.
  auto store_names =
      hx::os::DefaultRegistryStore().SubKeyNames(hx::os::kServicesKey, hx::os::RegistryView::k64);
  if (store_names) {
    // All stop requests go out before any waiting starts, so the services shut down side by side
    // instead of one after another.
    for (const auto& name : *store_names) {
      auto state = services.State(name);
      if (state && *state != hx::os::ServiceState::kStopped) (void)services.Stop(name);
    }
    for (const auto& name : *store_names) {
      // Waits at most 200 times 25 ms, about 5 seconds, for each service. A state that can no
      // longer be read ends the wait as well.
      for (int i = 0; i < 200; ++i) {
        auto state = services.State(name);
        if (!state || *state == hx::os::ServiceState::kStopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }
}

std::string FixtureRoot::Native(const std::string& relative) const {
  return root_ + "/" + hx::winpath::ToNative(relative);
}

void FixtureRoot::Write(const std::string& relative, const std::string& content) const {
  const std::string path = Native(relative);
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // a caller runs or reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string FixtureRoot::PlaceScript(const std::string& relative, const std::string& body) const {
  Write(relative, "#!/bin/sh\n" + body);
  const std::string path = Native(relative);
  // Replaces the file's mode with 0755, since the kernel will not execute a script without an
  // execute bit.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

std::string FixtureRoot::PlaceNssm() const {
  return hx::os::testing::PlaceNssmStandIn(Native("nssm.exe"));
}

std::string FixtureRoot::PlaceEtcd() const {
  const std::string client_url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string peer_url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  // With exec, etcd takes over the shell's process id, so a signal sent to the launched process
  // reaches etcd itself.
  PlaceScript("etcd\\etcd.exe", "exec /usr/bin/etcd \"$@\"\n");
  // etcd requires the initial-cluster entry to carry this member's name and its advertised peer
  // URL, so "panel-e2e" and peer_url must stay the same in both places.
  Write("etcd\\etcd-config.yml",
        "name: panel-e2e\ndata-dir: " + Native("etcd\\data") +
            "\nlisten-client-urls: " + client_url + "\nadvertise-client-urls: " + client_url +
            "\nlisten-peer-urls: " + peer_url + "\ninitial-advertise-peer-urls: " + peer_url +
            "\ninitial-cluster: panel-e2e=" + peer_url + "\n");
  return client_url;
}

std::string FixtureRoot::PlaceSrvany() const {
  const std::string tool = hx::os::testing::TestProgramPath("hx-os-tool");
  // The script turns backslashes in the stored paths into "/" and changes folder before exec, so
  // the program starts in AppDirectory and keeps the script's process id. An empty AppDirectory
  // skips the cd. $params is unquoted so that the shell splits it into separate arguments.
  return PlaceScript("srvany.exe", "tool='" + tool + R"sh('
[ -n "$HX_OS_SERVICE_NAME" ] || exit 2
p="SYSTEM\\ControlSet001\\Services\\$HX_OS_SERVICE_NAME\\Parameters"
native() { printf '%s' "$1" | tr '\\' /; }
app=$(native "$("$tool" registry read "$p" Application)") || exit 3
dir=$(native "$("$tool" registry read "$p" AppDirectory 2>/dev/null)")
params=$("$tool" registry read "$p" AppParameters 2>/dev/null)
[ -z "$dir" ] || cd "$dir" || exit 3
exec "$app" $params
)sh");
}

std::string FixtureRoot::PlaceSc(const std::string& relative) const {
  const std::string tool = hx::os::testing::TestProgramPath("hx-os-tool");
  // The file is named in capitals because lookup on PATH is case-sensitive here. Anything but
  // exactly DELETE and one service name exits with 2.
  PlaceScript(relative + "\\SC", "tool='" + tool + R"sh('
[ $# -eq 2 ] && [ "$1" = DELETE ] || exit 2
exec "$tool" services delete "$2"
)sh");
  return Native(relative);
}

}  // namespace Nelvor::Sync::testing
