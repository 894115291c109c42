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

// A listening socket that a quick restart may bind at once but that refuses a port another
// socket listens on.
class ListeningSocket : public Poco::Net::ServerSocket {
 public:
  explicit ListeningSocket(const Poco::Net::SocketAddress& address)
      : ServerSocket(new Impl(address.af()), true) {
    bind(address, false, false);
    listen(64);
  }

 private:
  class Impl : public Poco::Net::ServerSocketImpl {
   public:
    explicit Impl(int af) {
      init(af);
      if (hx::http::RefuseSharedPort(sockfd()) != 0) error();
    }
  };
};

}  // namespace

// Every connection the server has taken, from its acceptance to its end. Once closed it admits
// no connection and hands out no handler; connections still reading their request are ended.
// The entries are linked through themselves, so admitting and leaving allocate nothing.
class ConnectionGate {
 public:
  struct Entry {
    Poco::Net::StreamSocket socket;
    bool handling = false;    // guarded by the gate's mutex
    Entry* prev = nullptr;    // guarded by the gate's mutex
    Entry* next = nullptr;    // guarded by the gate's mutex
  };

  // Whether `entry` may go on; false once the gate is closed.
  bool admit(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    entry.prev = nullptr;
    entry.next = first_;
    if (first_ != nullptr) first_->prev = &entry;
    first_ = &entry;
    return true;
  }
  void leave(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.prev != nullptr) {
      entry.prev->next = entry.next;
    } else {
      first_ = entry.next;
    }
    if (entry.next != nullptr) entry.next->prev = entry.prev;
    if (first_ == nullptr && closed_) idle_.notify_all();
  }
  // Whether the request read on `entry` may get its handler; false once the gate is closed.
  bool beginHandling(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    entry.handling = true;
    return true;
  }
  // Closes the gate, ends the connections still reading and waits for the others to end.
  void closeAndWait() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (Entry* entry = first_; entry != nullptr; entry = entry->next) {
      if (entry->handling) continue;
      try {
        entry->socket.shutdown();
      } catch (const Poco::Exception&) {
        // already gone: its thread ends it
      }
    }
    idle_.wait(lock, [this] { return first_ == nullptr; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  Entry* first_ = nullptr;  // the admitted entries; guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
};

namespace {

// The gate entry of the connection the calling thread serves.
thread_local ConnectionGate::Entry* servedConnection = nullptr;

class GatedConnection : public Poco::Net::HTTPServerConnection {
 public:
  GatedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                  Poco::Net::HTTPRequestHandlerFactory::Ptr factory, ConnectionGate& gate)
      : HTTPServerConnection(socket, params, factory), gate_(&gate) {
    entry_.socket = socket;
    admitted_ = gate_->admit(entry_);
  }
  ~GatedConnection() override {
    if (admitted_) gate_->leave(entry_);
  }
  void run() override {
    if (!admitted_) return;  // taken after the stop: closed unanswered
    struct Served {
      explicit Served(ConnectionGate::Entry& entry) { servedConnection = &entry; }
      ~Served() { servedConnection = nullptr; }
    } served(entry_);
    HTTPServerConnection::run();
  }

 private:
  // The connection factory that owns the gate outlives its connections: the server's dispatcher
  // holds it until its last connection has ended.
  ConnectionGate* gate_;
  ConnectionGate::Entry entry_;
  bool admitted_ = false;
};

class GatedConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  GatedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                         Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                         std::shared_ptr<ConnectionGate> gate)
      : params_(std::move(params)), factory_(std::move(factory)), gate_(std::move(gate)) {}
  Poco::Net::TCPServerConnection* createConnection(
      const Poco::Net::StreamSocket& socket) override {
    return new GatedConnection(socket, params_, factory_, *gate_);
  }

 private:
  Poco::Net::HTTPServerParams::Ptr params_;
  Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
  std::shared_ptr<ConnectionGate> gate_;
};

// A request whose header was read just as the stop began: refused without touching the context.
class StoppingRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest&,
                     Poco::Net::HTTPServerResponse& response) override {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send();
  }
};

// The routing factory behind the gate: a handler only while the gate is open.
class GatedHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  GatedHandlerFactory(HelperContext& context, std::shared_ptr<ConnectionGate> gate)
      : routes_(context), gate_(std::move(gate)) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest& request) override {
    ConnectionGate::Entry* entry = servedConnection;
    if (entry == nullptr || !gate_->beginHandling(*entry)) return new StoppingRequestHandler;
    return routes_.createRequestHandler(request);
  }

 private:
  RequestHandlerFactory routes_;
  std::shared_ptr<ConnectionGate> gate_;
};

}  // namespace

HelperServer::HelperServer(HelperContext& context, const std::string& address, Poco::UInt16 port)
    : gate_(std::make_shared<ConnectionGate>()) {
  Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
  params->setKeepAlive(false);
  params->setMaxQueued(context.settings.threadMaxQueued);
  params->setMaxThreads(context.settings.threadMaxThreads);
  params->setThreadIdleTime(Poco::Timespan(context.settings.threadIdleTime, 0));
  ListeningSocket socket(Poco::Net::SocketAddress(address, port));
  Poco::Net::HTTPRequestHandlerFactory::Ptr handlers(new GatedHandlerFactory(context, gate_));
  server_ = std::make_unique<Poco::Net::TCPServer>(
      new GatedConnectionFactory(params, handlers, gate_), Poco::ThreadPool::defaultPool(), socket,
      params);
  server_->start();
}

HelperServer::~HelperServer() { stop(); }

Poco::UInt16 HelperServer::port() const { return server_->port(); }

int HelperServer::currentConnections() const { return server_->currentConnections(); }

void HelperServer::stop() {
  // The acceptor ends and connections still queued for a thread are dropped; those a thread
  // takes from now on are closed unanswered.
  server_->stop();
  gate_->closeAndWait();
}

std::unique_ptr<HelperServer> startHelperServer(HelperContext& context, const std::string& address,
                                                Poco::UInt16 port) {
  return std::make_unique<HelperServer>(context, address, port);
}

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
