// testing/loopback_server.h: the serving half of the library's loopback test services.
//
// A LoopbackServer serves GET and POST requests on 127.0.0.1 on a thread of its own, through a
// plain or a TLS cpp-httplib server that its owner made, and answers each with what the owner's
// answer function gives for the request (its fields decoded once). A silent reply holds its
// connection until the client gave up or the server stops. ScopedCertFile points the TLS clients
// of the process at a test CA.
//
//   LoopbackServer server(std::make_unique<httplib::Server>(), [](const Request& r) {
//     return Reply::text("hello");
//   }, "greeter");
//   ... "http://localhost:" + std::to_string(server.port()) ...
//
// Thread-safety: the answer function runs on the server's threads; stop() and the destructor
// run on the owner's.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace hx::testing {

// One request as the server received it.
struct LoopbackRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string contentType;
  std::string body;
  // The query's fields, then a URL-encoded form's, each decoded once; a name given twice keeps
  // its first value.
  std::map<std::string, std::string> fields;

  std::string field(const std::string& name) const;
  bool has(const std::string& name) const { return fields.count(name) != 0; }
  // The "op" field, which names the operation of an account-service request.
  std::string op() const { return field("op"); }
};

// What the server answers to one request.
struct LoopbackReply {
  int status = 200;
  std::string body;
  std::string contentType = "text/xml";
  std::map<std::string, std::string> headers;  // further header fields, as given
  bool silent = false;

  // The reply envelope <commands><command><type/><result/><message/></command></commands>.
  static LoopbackReply envelope(const std::string& type, int result, const std::string& message);
  static LoopbackReply httpStatus(int code, const std::string& body = "");
  static LoopbackReply text(const std::string& body, const std::string& contentType = "text/html");
  // No answer at all while the client waits.
  static LoopbackReply silence();
};

class LoopbackServer {
 public:
  using Request = LoopbackRequest;
  using Reply = LoopbackReply;
  using Answer = std::function<Reply(const Request&)>;

  // Starts serving; a server that is not valid or finds no port is reported as a test failure
  // naming `what`, and port() is then 0.
  LoopbackServer(std::unique_ptr<httplib::Server> server, Answer answer, const std::string& what);
  // stop().
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Releases the silent replies and stops serving; harmless when stopped.
  void stop();

 private:
  void holdSilently();

  Answer answer_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;  // guarded by mutex_
};

// Points SSL_CERT_FILE at `file` until destruction, then restores what it was.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& file);
  ~ScopedCertFile();
  ScopedCertFile(const ScopedCertFile&) = delete;
  ScopedCertFile& operator=(const ScopedCertFile&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace hx::testing
