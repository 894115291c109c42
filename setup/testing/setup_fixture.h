// setup/testing/setup_fixture.h: an install root with stand-ins of the outside programs that the
// setup tools start, for tests.
//
// SetupFixture makes a temporary install root beside a state folder of its own (services and
// registry, HX_OS_STATE_DIR) and, for as long as it lives, puts a folder of stand-ins first on
// PATH:
//   cmd         "cmd /c <script> <args>..." runs the script with /bin/sh, after turning the
//               backslashes of its path into "/": the .bat stubs of a test are shell scripts
//   php         the real PHP CLI stays on PATH behind it
// Other stand-ins are placed on request: the installers (scripts over the OS layer's test tool
// hx-os-tool) and the rabbitmq-plugins.bat stub. The destructor stops every service still
// running, restores PATH and removes the folders.
//
// RunProgram runs a program with standard output and error in two pipes and returns both texts
// and the exit code (-1 when a signal ended it).
//
// Thread-safety: one test thread; it changes the process environment.
#pragma once

#include <string>
#include <vector>

#include "os/testing/temp_state_folder.h"

namespace hx::setup::testing {

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& working_folder = "",
                      const std::vector<std::string>& wrapper = {});

class SetupFixture {
 public:
  SetupFixture();
  SetupFixture(const SetupFixture&) = delete;
  SetupFixture& operator=(const SetupFixture&) = delete;
  ~SetupFixture();

  // The install root (native path, no trailing separator) and paths below it.
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  // Writes `content` to `relative`, making its folders.
  void Write(const std::string& relative, const std::string& content) const;
  // A script with `body` after "#!/bin/sh", made executable; returns its path.
  std::string PlaceScript(const std::string& relative, const std::string& body) const;
  // The path of the OS layer's test tool.
  static std::string Tool();

  // async/installers/erlang.exe: writes Erlang's keys (the subkeys "ErlSrv" and "<version>"
  // whose default value is Path("erlang")), then exits with `exit_code`.
  void PlaceErlangInstaller(int exit_code = 0) const;
  // async/installers/rabbitmq.exe: registers the service "RabbitMQ" (a sleeper copy), writes
  // Install_Dir = Path("rabbitmq") and places the plugins stub there, then exits with
  // `exit_code`.
  void PlaceRabbitMqInstaller(int exit_code = 0) const;
  // rabbitmq/rabbitmq_server-<version>/sbin/rabbitmq-plugins.bat: "is_enabled" exits with
  // `is_enabled`, "enable" with `enable`; each call appends its arguments to
  // rabbitmq/plugins.log.
  void PlacePluginsStub(int is_enabled, int enable, const std::string& version = "3.13.7") const;
  // htdocs/resources/tools/async/environment.php: prints `output` and exits with `exit_code`;
  // its arguments go to htdocs/environment.args, one per line.
  void PlaceEnvironmentScript(const std::string& output, int exit_code) const;
  // The nssm.exe stand-in at the root (see nssm_stand_in.h).
  std::string PlaceNssm() const;

  // The configuration text with harbex.root, async.root and nssm below the root.
  std::string ConfigText() const;

  const os::testing::TempStateFolder& State() const { return state_; }

 private:
  os::testing::TempStateFolder state_;
  std::string root_;
  std::string old_path_;
};

}  // namespace hx::setup::testing
