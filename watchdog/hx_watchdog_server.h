// watchdog/hx_watchdog_server.h: the watchdog service program.
//
// The base class parses the command line (its own service switches, or on POSIX its daemon
// switches, plus `help`), runs initialize (the program directory becomes the current one, the
// log hxwatchdog.log beside the program, the settings of hxwatchdog.ini, the TLS client set-up),
// then main, which runs one HXWorker until the service is asked to end, then uninitialize.
// After `help` the program prints the help text and ends with 0, without log, settings, TLS set-up
// or worker.
#pragma once

#include <Poco/Exception.h>
#include <Poco/Util/OptionSet.h>
#include <Poco/Util/ServerApplication.h>

#include <memory>
#include <string>
#include <vector>

#include "watchdog/watchdog_settings.h"

namespace Harbex {

inline constexpr char kProgramVersion[] = "20.2.0.5095";

class HxWatchDogServer : public Poco::Util::ServerApplication {
 public:
  HxWatchDogServer();
  ~HxWatchDogServer() override;

  // The POCO exception that ended initialize, if one did.
  const Poco::Exception* startupFailure() const { return startupFailure_.get(); }

 protected:
  void initialize(Poco::Util::Application& self) override;
  void uninitialize() override;
  void defineOptions(Poco::Util::OptionSet& options) override;
  void handleOption(const std::string& name, const std::string& value) override;
  int main(const std::vector<std::string>& args) override;

 private:
  void onHelpOption(const std::string& name, const std::string& value);
  void printHelp();
  void setupLogging();
  void loadSettings();

  bool helpRequested = false;
  int frequency = kDefaultFrequency;
  std::string serverUrl;
  std::string appDirectory;
  std::string ooServiceName;
  std::string ooScriptPath;
  std::string baseDirectory;
  std::unique_ptr<Poco::Exception> startupFailure_;
};

// The program's entry: runs the service application on the arguments; a POCO exception that
// reaches it is written to standard error and gives 70.
int hxschedMain(int argc, char** argv);
#ifdef _WIN32
// The same for the wide command line of wmain.
int hxschedMain(int argc, wchar_t** argv);
#endif

}  // namespace Harbex
