#include "watchdog/hx_watchdog_server.h"

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FileStream.h>
#include <Poco/FormattingChannel.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/Net.h>
#include <Poco/Path.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "connector/ssl_setup.h"
#include "os/open_files.h"
#include "pkg/service/service_program.h"
#include "watchdog/hx_worker.h"
#include "watchdog/program_directory.h"

namespace Harbex {

namespace {

// A termination request that comes during start-up is held until waitForTerminationRequest
// takes it, instead of ending the process on the spot. Every thread made afterwards inherits the
// mask; the base class opens it again when it waits for the request.
void holdTerminationRequests() {
#ifndef _WIN32
  sigset_t set;
  sigemptyset(&set);
  if (std::getenv("POCO_ENABLE_DEBUGGER") == nullptr) sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

}  // namespace

HxWatchDogServer::HxWatchDogServer() = default;
HxWatchDogServer::~HxWatchDogServer() = default;

void HxWatchDogServer::initialize(Poco::Util::Application& self) {
  Poco::Util::ServerApplication::initialize(self);
#ifdef _WIN32
  if (config().getBool("application.runAsService", false)) hx::service::TakeOverStopControls();
#endif
  if (helpRequested) return;
  try {
    appDirectory = enterProgramDirectory();
    setupLogging();
    loadSettings();
    initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  } catch (const Poco::Exception& e) {
    // The base class logs it and ends the run; the entry point then reports it (exit code 70).
    startupFailure_.reset(e.clone());
    throw;
  }
}

void HxWatchDogServer::uninitialize() {
#ifdef _WIN32
  if (config().getBool("application.runAsService", false)) hx::service::StopControlsEnded();
#endif
  Poco::Util::ServerApplication::uninitialize();
}

void HxWatchDogServer::defineOptions(Poco::Util::OptionSet& options) {
  Poco::Util::ServerApplication::defineOptions(options);
  options.addOption(
      Poco::Util::Option("help", "h", "display help information on command line arguments")
          .required(false)
          .repeatable(false)
          .callback(
              Poco::Util::OptionCallback<HxWatchDogServer>(this, &HxWatchDogServer::onHelpOption)));
}

void HxWatchDogServer::handleOption(const std::string& name, const std::string& value) {
  Poco::Util::ServerApplication::handleOption(name, value);
}

void HxWatchDogServer::onHelpOption(const std::string&, const std::string&) {
  helpRequested = true;
  printHelp();
  stopOptionsProcessing();
}

void HxWatchDogServer::printHelp() {
  Poco::Util::HelpFormatter help(options());
  help.setCommand(commandName());
  help.setUsage("OPTIONS");
  help.setHeader("Harbex WatchDog Service");
  help.format(std::cout);
}

void HxWatchDogServer::setupLogging() {
  const std::string dir = getProgramDirectory();
  Poco::AutoPtr<Poco::PatternFormatter> formatter(
      new Poco::PatternFormatter("%m-%d-%y %H:%M:%S:%i [%I] %q: %t"));
  formatter->setProperty("times", "local");
  Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter));
  Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
  file->setProperty("rotation", "10 M");
  file->setProperty("purgeAge", "1 days");
  file->setProperty("purgeCount", "10");
  const std::string logPath = appendSeparator(dir, Poco::Path::separator()) + "hxwatchdog.log";
  try {
    Poco::File existing(logPath);
    if (existing.exists()) {
      // A log file that cannot be written gets no channel: the run goes on without a log.
      if (!existing.canWrite()) return;
      Poco::FileOutputStream probe(logPath, std::ios::out | std::ios::app);
      probe.close();
    }
  } catch (...) {
    return;
  }
  try {
    file->setProperty("path", logPath);
    formatting->setChannel(file);
    formatting->open();
    Poco::Logger::root().setChannel(formatting);
    Poco::Logger::root().setLevel(Poco::Message::PRIO_TRACE);
    // Loggers made before this point (the application's own) write there too.
    Poco::Logger::setChannel("", formatting);
    Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);

    Poco::LogStream log(Poco::Logger::root());
    log.trace() << "***********KQTWEX LOG STARTUP **********" << std::endl;
    log.trace() << "HXWATCHDOG VERSION: " << kProgramVersion << std::endl;
    log.information() << "Running on OS : " << Poco::Environment::osName() << std::endl;
    log.information() << "Running on OS Version : " << Poco::Environment::osVersion() << std::endl;
    log.information() << "Running on OS Arch : " << Poco::Environment::osArchitecture()
                      << std::endl;
    log.information() << "Built on : " << __DATE__ << std::endl;
    log.information() << "Host Name : " << Poco::Environment::nodeName() << std::endl;
    log.information() << hx::os::DescribeOpenFileLimit(hx::os::RaiseOpenFileLimit()) << std::endl;
  } catch (...) {
  }
}

void HxWatchDogServer::loadSettings() {
  // Relative: initialize made the program's own directory the current one.
  const WatchdogSettings settings = readWatchdogSettings("hxwatchdog.ini");
  frequency = settings.frequency;
  serverUrl = settings.serverUrl;
  ooServiceName = settings.ooServiceName;
  ooScriptPath = settings.ooScriptPath;
  baseDirectory = settings.baseDirectory;
  setClientKeyPassphrase(settings.clientKeyPassphrase);  // never logged
  Poco::LogStream log(Poco::Logger::root());
  log.trace() << "settings.frequency = " << frequency << " seconds " << std::endl;
  log.trace() << "settings.serverurl = " << serverUrl << std::endl;
  log.trace() << "settings.ooservicename = " << ooServiceName << std::endl;
  log.trace() << "settings.ooscriptpath = " << ooScriptPath << std::endl;
  log.trace() << "settings.basedir = " << baseDirectory << std::endl;
}

int HxWatchDogServer::main(const std::vector<std::string>&) {
  if (helpRequested) return EXIT_OK;
  auto worker =
      std::make_unique<HXWorker>(frequency, serverUrl, ooServiceName, ooScriptPath, baseDirectory);
  worker->start();
  waitForTerminationRequest();
  worker->stop();
  worker.reset();
  return EXIT_OK;
}

namespace {

template <class Char>
int runWatchdog(int argc, Char** argv) {
  holdTerminationRequests();
  // Linked statically, POCO's network layer (Winsock on Windows) starts only when asked to.
  Poco::Net::initializeNetwork();
  try {
    HxWatchDogServer app;
    const int rc = app.run(argc, argv);
    if (app.startupFailure() != nullptr) app.startupFailure()->rethrow();
    return rc;
  } catch (const Poco::Exception& e) {
    std::cerr << e.displayText() << std::endl;
    return Poco::Util::Application::EXIT_SOFTWARE;
  }
}

}  // namespace

int hxschedMain(int argc, char** argv) { return runWatchdog(argc, argv); }

#ifdef _WIN32
int hxschedMain(int argc, wchar_t** argv) { return runWatchdog(argc, argv); }
#endif

}  // namespace Harbex
