#include "setup/testing/setup_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/process_launcher.h"
#include "os/service_registry.h"
#include "os/testing/nssm_stand_in.h"
#include "os/testing/pipe_text.h"
#include "os/testing/sleeper.h"
#include "os/testing/test_programs.h"

namespace hx::setup::testing {
namespace fs = std::filesystem;

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& working_folder, const std::vector<std::string>& wrapper) {
  os::LaunchOptions options;
  if (wrapper.empty()) {
    options.program = program;
    options.args = args;
  } else {
    options.program = wrapper.front();
    options.args.assign(wrapper.begin() + 1, wrapper.end());
    options.args.push_back(program);
    options.args.insert(options.args.end(), args.begin(), args.end());
  }
  options.working_folder = working_folder;
  options.stdout_stream = os::StdStream::Pipe();
  options.stderr_stream = os::StdStream::Pipe();
  ProgramRun run;
  auto child = os::DefaultProcessLauncher().Launch(options);
  if (!child) {
    ADD_FAILURE() << "start " << program << ": " << child.error().message();
    return run;
  }
  const int err_fd = (*child)->TakeStderr();
  std::string err_text;
  std::thread err_reader([&] { err_text = os::testing::ReadToEnd(err_fd); });
  run.out = os::testing::ReadToEnd((*child)->TakeStdout());
  err_reader.join();
  run.err = err_text;
  (void)(*child)->Wait();
  run.exit_code = (*child)->ExitCode().value_or(-1);
  return run;
}

SetupFixture::SetupFixture() {
  root_ = state_.Base() + "/install root";
  fs::create_directories(root_ + "/bin");
  // Others (an unprivileged user) may read the fixture.
  for (const auto& p : {state_.Base(), root_, root_ + "/bin"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  PlaceScript("bin/cmd", R"sh([ "$1" = /c ] || exit 2
script=$(printf '%s' "$2" | tr '\\' /)
shift 2
exec /bin/sh "$script" "$@"
)sh");
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  ::setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
}

SetupFixture::~SetupFixture() {
  // Every service the test left running ends with it.
  auto& services = os::DefaultServiceRegistry();
  auto names = os::DefaultRegistryStore().SubKeyNames(os::kServicesKey, os::RegistryView::k64);
  if (names) {
    for (const auto& name : *names) {
      auto state = services.State(name);
      if (state && *state != os::ServiceState::kStopped) (void)services.Stop(name);
    }
    for (const auto& name : *names) {
      for (int i = 0; i < 400; ++i) {
        auto state = services.State(name);
        if (!state || *state == os::ServiceState::kStopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }
  ::setenv("PATH", old_path_.c_str(), 1);
}

void SetupFixture::Write(const std::string& relative, const std::string& content) const {
  const std::string path = Path(relative);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), 0644);
}

std::string SetupFixture::PlaceScript(const std::string& relative, const std::string& body) const {
  Write(relative, "#!/bin/sh\n" + body);
  const std::string path = Path(relative);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string SetupFixture::Tool() { return os::testing::TestProgramPath("hx-os-tool"); }

void SetupFixture::PlaceErlangInstaller(int exit_code) const {
  PlaceScript("async/installers/erlang.exe",
              "tool='" + Tool() + "'\nkey='SOFTWARE\\Ericsson\\Erlang'\n"
              "\"$tool\" registry set \"$key\\ErlSrv\" '' 'C:\\erl\\erts\\bin\\erlsrv.exe' &&\n"
              "\"$tool\" registry set \"$key\\26.2\" '' '" + Path("erlang") + "' || exit 9\n"
              "echo 'Erlang installer done'\nexit " + std::to_string(exit_code) + "\n");
}

void SetupFixture::PlaceRabbitMqInstaller(int exit_code) const {
  fs::create_directories(Path("rabbitmq"));
  std::string server = Path("rabbitmq/erlsrv.exe");
  if (!fs::exists(server)) server = os::testing::PlaceSleeper(Path("rabbitmq"), "erlsrv.exe");
  PlacePluginsStub(1, 0);
  PlaceScript("async/installers/rabbitmq.exe",
              "tool='" + Tool() + "'\n"
              "[ -n \"$ERLANG_HOME\" ] || { echo 'ERLANG_HOME is not set' >&2; exit 8; }\n"
              "\"$tool\" services create RabbitMQ '\"" + server + "\"' &&\n"
              "\"$tool\" registry set 'SOFTWARE\\VMware, Inc.\\RabbitMQ Server' Install_Dir '" +
                  Path("rabbitmq") + "' || exit 9\n"
              "exit " + std::to_string(exit_code) + "\n");
}

void SetupFixture::PlacePluginsStub(int is_enabled, int enable, const std::string& version) const {
  PlaceScript("rabbitmq/rabbitmq_server-" + version + "/sbin/rabbitmq-plugins.bat",
              "echo \"$@\" >> '" + Path("rabbitmq/plugins.log") + "'\n"
              "case \"$1\" in\n"
              "  is_enabled) echo 'checking plugins'; exit " + std::to_string(is_enabled) + " ;;\n"
              "  enable) echo 'enabling'; echo 'warning on stderr' >&2; exit " +
                  std::to_string(enable) + " ;;\n"
              "esac\nexit 2\n");
}

void SetupFixture::PlaceEnvironmentScript(const std::string& output, int exit_code) const {
  Write("htdocs/environment.out", output);
  Write("htdocs/resources/tools/async/environment.php",
        "<?php\nfile_put_contents('" + Path("htdocs/environment.args") +
            "', implode(\"\\n\", array_slice($argv, 1)) . \"\\n\");\n"
            "echo file_get_contents('" + Path("htdocs/environment.out") + "');\n"
            "exit(" + std::to_string(exit_code) + ");\n");
}

std::string SetupFixture::PlaceNssm() const {
  return os::testing::PlaceNssmStandIn(Path("nssm.exe"));
}

std::string SetupFixture::ConfigText() const {
  return "harbex:\n  root: '" + Path("htdocs") + "'\nasync:\n  root: '" + Path("async") +
         "'\nnssm: '" + Path("nssm.exe") + "'\n";
}

}  // namespace hx::setup::testing
