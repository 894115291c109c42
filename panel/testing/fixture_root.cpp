#include "panel/testing/fixture_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/service_registry.h"
#include "os/testing/test_programs.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync::testing {
namespace fs = std::filesystem;

FixtureRoot::FixtureRoot() {
  root_ = state_.Base() + "/install root";
  fs::create_directories(root_);
}

FixtureRoot::~FixtureRoot() {
  // Every service the test left running ends with it.
  auto& services = hx::os::DefaultServiceRegistry();
  auto store_names = hx::os::DefaultRegistryStore().SubKeyNames(hx::os::kServicesKey,
                                                                 hx::os::RegistryView::k64);
  if (store_names) {
    for (const auto& name : *store_names) {
      auto state = services.State(name);
      if (state && *state != hx::os::ServiceState::kStopped) (void)services.Stop(name);
    }
    for (const auto& name : *store_names) {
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
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string FixtureRoot::PlaceScript(const std::string& relative, const std::string& body) const {
  Write(relative, "#!/bin/sh\n" + body);
  const std::string path = Native(relative);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

std::string FixtureRoot::PlaceNssm() const {
  const std::string tool = hx::os::testing::TestProgramPath("hx-os-tool");
  return PlaceScript("nssm.exe", "tool='" + tool + R"sh('
services='SYSTEM\CurrentControlSet\Services'
native() { printf '%s' "$1" | tr '\\' /; }
case "$1" in
  install)
    [ $# -eq 3 ] || exit 2
    "$tool" services create "$2" "\"$0\"" || exit 3
    exec "$tool" registry set "$services\\$2\\Parameters" Application "$3" ;;
  set)
    [ $# -eq 4 ] || exit 2
    "$tool" services state "$2" >/dev/null || exit 3
    exec "$tool" registry set "$services\\$2\\Parameters" "$3" "$4" ;;
  get)
    [ $# -eq 3 ] || exit 2
    exec "$tool" registry read "$services\\$2\\Parameters" "$3" ;;
  remove)
    [ $# -eq 3 ] && [ "$3" = confirm ] || exit 2
    exec "$tool" services delete "$2" ;;
  '')
    [ -n "$HX_OS_SERVICE_NAME" ] || exit 2
    p="$services\\$HX_OS_SERVICE_NAME\\Parameters"
    read_setting() { "$tool" registry read "$p" "$1" 2>/dev/null; }
    app=$(native "$(read_setting Application)")
    dir=$(native "$(read_setting AppDirectory)")
    params=$(read_setting AppParameters)
    out=$(native "$(read_setting AppStdout)")
    err=$(native "$(read_setting AppStderr)")
    [ -z "$dir" ] || cd "$dir" || exit 3
    [ -z "$out" ] || exec >>"$out"
    [ -z "$err" ] || exec 2>>"$err"
    # The parameters are one command-line text: the shell splits it at blanks.
    exec "$app" $params ;;
  *) exit 2 ;;
esac
)sh");
}

}  // namespace Nelvor::Sync::testing
