// hx_ntfs_bare_server <port>: the bare POCO HTTP server that bench/ntfs_check.sh compares hxntfs
// with: the same server parameters (keep-alive off, 30 threads, 64 queued), and a handler that
// reads the query like hxntfs does and answers a fixed /check document. Ends on SIGTERM.
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Util/ServerApplication.h>

#include <cstdlib>

namespace {

class FixedCheck : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest&,
                     Poco::Net::HTTPServerResponse& response) override {
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("text/xml");
    response.setKeepAlive(false);
    response.send() << "<ntfscheck><result><perm>r</perm><status>ok</status><version>19.1"
                       "</version></result></ntfscheck>";
  }
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    return new FixedCheck;
  }
};

class BareServer : public Poco::Util::ServerApplication {
 protected:
  int main(const std::vector<std::string>& args) override {
    const auto port = static_cast<Poco::UInt16>(args.empty() ? 42743 : std::atoi(args[0].c_str()));
    Poco::AutoPtr<Poco::Net::HTTPServerParams> params(new Poco::Net::HTTPServerParams);
    params->setKeepAlive(false);
    params->setMaxQueued(64);
    params->setMaxThreads(30);
    params->setThreadIdleTime(Poco::Timespan(600, 0));
    Poco::ThreadPool::defaultPool().addCapacity(40);
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", port), true, false);
    socket.listen(64);
    Poco::Net::HTTPServer server(new Factory, Poco::ThreadPool::defaultPool(), socket, params);
    server.start();
    waitForTerminationRequest();
    server.stop();
    return EXIT_OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  BareServer app;
  return app.run(argc, argv);
}
