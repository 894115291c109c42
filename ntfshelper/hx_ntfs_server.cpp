#include "ntfshelper/hx_ntfs_server.h"

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/Net.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/NullChannel.h>
#include <Poco/ThreadPool.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Path.h>
#include <Poco/Util/OptionSet.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>

#include "ntfshelper/client_ssl.h"
#include "ntfshelper/helper_log.h"
#include "ntfshelper/hx_lock_manager.h"
#include "ntfshelper/ntfs_rights.h"
#include "ntfshelper/request_handlers.h"
#include "os/access_check.h"
#include "os/file_security.h"
#include "os/open_files.h"
#include "os/system_info.h"
#include "pkg/compat/compat.h"
#include "pkg/http/listen.h"
#include "pkg/service/service_program.h"

namespace {

constexpr char kBuildVersion[] = "23.1.0.";

// The one lock table of the process: it outlives the service's main code, and its destruction
// at the end of the process releases every lock still held.
Helper::HXLockManager& processLocks() {
  static Helper::HXLockManager locks;
  return locks;
}

}  // namespace

HxNtfsServer::HxNtfsServer(Poco::UInt16 port, RealtimeWorkerFactory realtimeFactory)
    : port_(port), realtimeFactory_(std::move(realtimeFactory)) {}

HxNtfsServer::~HxNtfsServer() = default;

void HxNtfsServer::initialize(Poco::Util::Application& self) {
  ServerApplication::initialize(self);
#ifdef _WIN32
  if (config().getBool("application.runAsService", false)) hx::service::TakeOverStopControls();
#endif
  hx::os::SystemInfo& system = hx::os::DefaultSystemInfo();
  auto folder = system.ProgramFolder();
  if (!folder) throw Poco::SystemException(folder.error().message());
  programFolder_ = *folder;
  if (auto cd = system.SetWorkingFolder(programFolder_); !cd) {
    throw Poco::SystemException(cd.error().message());
  }
  setUpLogging();
  Poco::Logger& root = Poco::Logger::root();
  loadHelperSettings("config.ini", settings_, root);
  bindAddress_ = settings_.address;
  loadPathMap("pathmap.ini", pathMap_, root);
}

void HxNtfsServer::uninitialize() {
#ifdef _WIN32
  if (config().getBool("application.runAsService", false)) hx::service::StopControlsEnded();
#endif
  ServerApplication::uninitialize();
}

void HxNtfsServer::defineOptions(Poco::Util::OptionSet& options) {
  ServerApplication::defineOptions(options);
  options.addOption(Poco::Util::Option("help", "h", "display help information")
                        .required(false)
                        .repeatable(false));
}

void HxNtfsServer::handleOption(const std::string& name, const std::string& value) {
  ServerApplication::handleOption(name, value);
  if (name == "help") {
    helpRequested_ = true;
    Poco::Util::HelpFormatter help(options());
    help.setCommand(commandName());
    help.setUsage("OPTIONS");
    help.setHeader("Harbex Helper Service");
    help.format(std::cout);
    stopOptionsProcessing();
  }
}

void HxNtfsServer::setUpLogging() {
  // Until the file channel is in place, and for good when it cannot be, messages go nowhere.
  Poco::Logger::root();
  Poco::Logger::setChannel("", Poco::AutoPtr<Poco::NullChannel>(new Poco::NullChannel));
  try {
    const std::string path = programFolder_ + Poco::Path::separator() + "hxntfs.log";
    Poco::File file(path);
    if (file.exists()) {
      if (!file.canWrite()) return;  // a read-only log: the service runs without one
      std::ofstream probe(hx::compat::Utf8Path(path), std::ios::app);
      if (!probe.is_open()) return;
    }
    Poco::AutoPtr<Poco::Channel> channel = makeHelperLogChannel(path);
    channel->open();
    // Every logger, also those made before this point, writes into the file.
    Poco::Logger& root = Poco::Logger::root();
    Poco::Logger::setChannel("", channel);
    Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
    root.trace("***********HX HELPER LOG STARTUP **********");
    root.trace(std::string("HELPER Build VERSION: ") + kBuildVersion);
    root.trace(std::string("HELPER VERSION: ") + kHelperProtocolVersion);
    root.information("Running on OS : " + Poco::Environment::osName());
    root.information("Running on OS Version : " + Poco::Environment::osVersion());
    root.information("Running on OS Arch : " + Poco::Environment::osArchitecture());
    root.information("Running App Arch   : 64 bit");
    root.information(std::string("Built on : ") + __DATE__);
    root.information("Host Name : " + Poco::Environment::nodeName());
    root.information(hx::os::DescribeOpenFileLimit(hx::os::RaiseOpenFileLimit()));
  } catch (...) {
    // The service runs on without a log.
  }
}

int HxNtfsServer::main(const std::vector<std::string>&) {
  if (helpRequested_) return EXIT_OK;
  realtimeSwitch_ = "0";
  initializeClientSSL(settings_.clientKeyPassphrase);
  Poco::ThreadPool::defaultPool().addCapacity(settings_.threadPoolSize);
  return serve();
}

int HxNtfsServer::serve() {
  NtfsRights rights(hx::os::DefaultAccessCheck(), hx::os::DefaultFileSecurity(),
                    settings_.useStandard == "1");
  HelperContext context(settings_, pathMap_, processLocks(), rights);  // the rights cache
  std::unique_ptr<HelperServer> server;
  std::shared_ptr<RealtimeWorker> worker;
  try {
    server = startHelperServer(context, bindAddress_, port_);
    realtimeSwitch_ = loadRealtimeSettings("realtimeconfig.ini", Poco::Logger::root()).enable;
    if (realtimeSwitch_ == "1") {
      if (realtimeFactory_) worker = realtimeFactory_(pathMap_);
      if (worker) worker->start();
      context.publishRealtime(worker);
    }
  } catch (const Poco::Exception& e) {
    logger().log(e);
    if (server) server->stop();
    context.waitForRequests();
    return EXIT_CANTCREAT;
  } catch (const std::exception& e) {
    logger().error(e.what());
    if (server) server->stop();
    context.waitForRequests();
    return EXIT_CANTCREAT;
  }
  waitForTerminationRequest();
  server->stop();
  context.waitForRequests();
  server.reset();
  if (worker) worker->stop();
  worker.reset();
  context.publishRealtime(nullptr);
  return EXIT_OK;
}

namespace {

template <class Char>
int runHelper(int argc, Char** argv, RealtimeWorkerFactory realtimeFactory) {
  // Linked statically, POCO's network layer (Winsock on Windows) starts only when asked to.
  Poco::Net::initializeNetwork();
  try {
    HxNtfsServer server(kHelperPort, std::move(realtimeFactory));
    const int code = server.run(argc, argv);
    // The frame reports a failure of option processing as a configuration error; for the
    // service it is a failure like any other outside the server's start.
    return code == Poco::Util::Application::EXIT_CONFIG ? Poco::Util::Application::EXIT_SOFTWARE
                                                        : code;
  } catch (const Poco::Exception& e) {
    std::cerr << e.displayText() << std::endl;
    return Poco::Util::Application::EXIT_SOFTWARE;
  }
}

}  // namespace

int hxNtfsMain(int argc, char** argv, RealtimeWorkerFactory realtimeFactory) {
  return runHelper(argc, argv, std::move(realtimeFactory));
}

#ifdef _WIN32
int hxNtfsMain(int argc, wchar_t** argv, RealtimeWorkerFactory realtimeFactory) {
  return runHelper(argc, argv, std::move(realtimeFactory));
}
#endif
