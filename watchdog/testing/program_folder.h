// watchdog/testing/program_folder.h: the built hxsched in a temporary program folder of its
// own, with the client's TLS files, started from another current directory and ended by the
// test.
//
//   ProgramFolder prog;                       // hxsched, clientca.pem, clientcert.pem
//   prog.writeIni("[settings]\nfrequency = 1\n");
//   prog.start();                             // from a folder beside it
//   ASSERT_TRUE(prog.waitForLog("settings.basedir = "));
//   EXPECT_EQ(prog.end(SIGTERM), 0);
//
// Every folder is readable by all, so the program may also run as an unprivileged user.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/process_launcher.h"
#include "pkg/testenv/certs.h"

namespace Harbex::testing {

class ProgramFolder {
 public:
  explicit ProgramFolder(bool tlsFiles = true);
  ~ProgramFolder();

  const std::filesystem::path& dir() const { return program_; }
  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path logPath() const { return program_ / "hxwatchdog.log"; }
  void writeIni(const std::string& text);
  std::string log() const;
  // Waits until the log holds `part` (`limit` at most).
  bool waitForLog(const std::string& part,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Starts hxsched with `args` from the folder "elsewhere" beside the program folder; as the
  // user nobody when `unprivileged` and this process runs as root.
  void start(const std::vector<std::string>& args = {}, bool unprivileged = false);
  int pid() const;
  bool running() const;
  // Sends `signal` (none when 0) and returns the exit code (-1 when a signal ended it).
  int end(int signal = 0);
  // Standard output and error once the program has ended.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  hx::testenv::TestFolder folder_{"hxsched"};
  std::filesystem::path program_;
  std::unique_ptr<hx::os::ChildProcess> child_;
  std::string out_, err_;
};

}  // namespace Harbex::testing
