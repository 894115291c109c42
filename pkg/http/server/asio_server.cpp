// The connections of Server: Asio with one strand and one timer per connection, handlers on a
// worker pool.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/http/server/server.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace hx::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The bytes of a response; the body left out for HEAD.
std::string Serialize(const Request& req, const Response& res, bool keep_alive) {
  std::string out =
      "HTTP/1.1 " + std::to_string(res.status) + " " + StatusReason(res.status) + "\r\n";
  // The framing headers are the server's own.
  const auto same = [](const std::string& a, const char* b) {
    return !CaseLess()(a, b) && !CaseLess()(b, a);
  };
  for (const auto& [key, value] : res.headers) {
    if (same(key, "Content-Length") || same(key, "Connection") || same(key, "Transfer-Encoding")) {
      continue;
    }
    out += key + ": " + value + "\r\n";
  }
  const bool no_body = res.status == 204 || res.status == 304 || res.status < 200;
  if (!no_body) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  if (!no_body && req.method != "HEAD") out += res.body;
  return out;
}

std::string RefusalBytes(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusReason(status) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

// What the connections share with the server; kept alive by every connection.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Connection {
    virtual ~Connection() = default;
    virtual void Start() = 0;
    // Closes once the request being handled (if any) is answered.
    virtual void Shutdown() = 0;
  };

  Impl(const Server& server, const ServerLimits& limits)
      : server(server),
        limits(limits),
        acceptor(io),
        workers(limits.workers > 0
                    ? static_cast<std::size_t>(limits.workers)
                    : std::max<std::size_t>(8, std::thread::hardware_concurrency() - 1)) {}

  void Accept();
  void Adopt(tcp::socket socket);
  void Forget(Connection* c) {
    std::lock_guard lock(mu);
    connections.erase(c);
  }

  const Server& server;
  const ServerLimits limits;
  net::io_context io;
  tcp::acceptor acceptor;
  net::thread_pool workers;
  std::unique_ptr<net::ssl::context> tls;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by mu
};

namespace {

template <class Stream>
class Connection final : public Server::Impl::Connection,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(std::shared_ptr<Server::Impl> impl, tcp::socket socket, Args&&... args)
      : impl_(std::move(impl)),
        stream_(std::move(socket), std::forward<Args>(args)...),
        timer_(stream_.get_executor()),
        reader_(impl_->limits.reader) {
    ErrorCode ec;
    const auto remote = Socket().remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = remote.address().to_string();
      remote_port_ = remote.port();
    }
  }
  ~Connection() override { impl_->Forget(this); }

  void Start() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      ReadNext();
    } else {
      Arm(impl_->limits.request_timeout);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](const ErrorCode& ec) {
                                if (ec) return self->Close();
                                self->ReadNext();
                              });
    }
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_) self->Close();
    });
  }

 private:
  tcp::socket& Socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  // One timer bounds what the connection is waiting for; when it fires the connection closes.
  void Arm(std::chrono::milliseconds after) { ArmUntil(std::chrono::steady_clock::now() + after); }
  void ArmUntil(std::chrono::steady_clock::time_point when) {
    timer_.expires_at(when);
    timer_.async_wait([self = this->shared_from_this(), gen = ++gen_](const ErrorCode& ec) {
      if (!ec && gen == self->gen_) self->Close();
    });
  }
  // The request's time runs from its first byte.
  void StartDeadline() {
    deadline_ = std::chrono::steady_clock::now() + impl_->limits.request_timeout;
    ArmUntil(deadline_);
  }
  void Disarm() {
    ++gen_;
    timer_.cancel();
  }

  void ReadNext() {
    if (closing_) return Close();
    if (reader_.Idle()) Arm(impl_->limits.idle_timeout);
    stream_.async_read_some(net::buffer(buf_),
                            [self = this->shared_from_this()](const ErrorCode& ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(const ErrorCode& ec, std::size_t n) {
    if (ec) return Close();
    if (reader_.Idle() && n > 0) StartDeadline();
    Next(reader_.Feed(std::string_view(buf_.data(), n)));
  }

  void Next(RequestReader::State state) {
    switch (state) {
      case RequestReader::State::kNeedMore:
        if (reader_.TakeContinue()) {
          return Write(std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n"), true, true);
        }
        return ReadNext();
      case RequestReader::State::kFailed:
        return Write(std::make_shared<std::string>(RefusalBytes(reader_.FailStatus())), false,
                     false);
      case RequestReader::State::kDone:
        return Dispatch();
    }
  }

  // The request goes to a worker; the I/O thread goes on with other connections.
  void Dispatch() {
    Disarm();
    busy_ = true;
    auto req = std::make_shared<Request>(reader_.TakeRequest());
    req->remote_addr = remote_addr_;
    req->remote_port = remote_port_;
    const bool keep = reader_.KeepAlive();
    net::post(impl_->workers,
              [self = this->shared_from_this(), req, keep, work = net::make_work_guard(impl_->io)] {
                Response res;
                self->impl_->server.Handle(*req, res);
                const bool keep_alive = keep && !self->impl_->stopping;
                auto bytes = std::make_shared<std::string>(Serialize(*req, res, keep_alive));
                net::post(self->stream_.get_executor(), [self, bytes, keep_alive] {
                  self->busy_ = false;
                  self->Write(bytes, keep_alive, false);
                });
              });
  }

  // Writes `bytes`; then reads on (`more`), or goes on with the same request (`interim`: a
  // 100 Continue), or closes.
  void Write(std::shared_ptr<std::string> bytes, bool more, bool interim) {
    Arm(impl_->limits.write_timeout);
    net::async_write(
        stream_, net::buffer(*bytes),
        [self = this->shared_from_this(), bytes, more, interim](const ErrorCode& ec, std::size_t) {
          if (ec || !more || self->closing_) return self->Close();
          if (interim) {
            self->ArmUntil(self->deadline_);
            return self->ReadNext();
          }
          const auto state = self->reader_.Next();
          if (!self->reader_.Idle()) self->StartDeadline();  // pipelined
          self->Next(state);
        });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    Disarm();
    ErrorCode ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  std::shared_ptr<Server::Impl> impl_;
  Stream stream_;
  net::steady_timer timer_;
  RequestReader reader_;
  std::array<char, 16 << 10> buf_;
  std::string remote_addr_;
  int remote_port_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t gen_ = 0;
  bool busy_ = false;     // a worker has the request
  bool closing_ = false;  // the server stops
  bool closed_ = false;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(
      net::make_strand(io), [self = shared_from_this()](const ErrorCode& ec, tcp::socket socket) {
        if (self->stopping || !self->acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors and the like: try again shortly rather than spin.
          auto timer = std::make_shared<net::steady_timer>(self->io, std::chrono::milliseconds(50));
          timer->async_wait([self, timer](const ErrorCode&) { self->Accept(); });
          return;
        }
        self->Adopt(std::move(socket));
        self->Accept();
      });
}

void Server::Impl::Adopt(tcp::socket socket) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu);
    if (connections.size() >= limits.max_connections) {
      ErrorCode ignored;
      socket.close(ignored);  // refused at once: over the cap
      return;
    }
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      c = std::make_shared<::hx::http::Connection<net::ssl::stream<tcp::socket>>>(
          shared_from_this(), std::move(socket), *tls);
    } else {
      c = std::make_shared<::hx::http::Connection<tcp::socket>>(shared_from_this(),
                                                                std::move(socket));
    }
    connections.emplace(c.get(), c);
  }
  c->Start();
}

Server::Server(ServerLimits limits) : limits_(limits) {
#ifdef __GLIBC__
  // A server that takes large bodies has each large buffer mapped on its own, so that freeing
  // one gives its memory back at once: the allocator would otherwise keep it in the arena of
  // whichever I/O thread freed it, and a few large requests would leave the process that much
  // larger for good. Process-wide, set once; smaller allocations are not affected.
  if (limits.reader.max_body > (1 << 20)) {
    static const bool tuned = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
    (void)tuned;
  }
#endif
}

Server::~Server() {
  stop();
  if (impl_) impl_->workers.join();
}

bool Server::UseTls(const std::string& cert_pem, const std::string& key_pem) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  ErrorCode ec;
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::single_dh_use,
                   ec);
  ctx->use_certificate_chain(net::buffer(cert_pem), ec);
  if (ec) return false;
  ctx->use_private_key(net::buffer(key_pem), net::ssl::context::pem, ec);
  if (ec) return false;
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) return false;
  if (!impl_) impl_ = std::make_shared<Impl>(*this, limits_);
  impl_->tls = std::move(ctx);
  return true;
}

bool Server::HasTls() const { return impl_ && impl_->tls; }

Server& Server::Add(std::vector<Route>& routes, const std::string& pattern, Handler handler) {
  routes.push_back({std::regex(pattern), std::move(handler)});
  return *this;
}
Server& Server::Get(const std::string& p, Handler h) { return Add(get_, p, std::move(h)); }
Server& Server::Post(const std::string& p, Handler h) { return Add(post_, p, std::move(h)); }
Server& Server::Put(const std::string& p, Handler h) { return Add(put_, p, std::move(h)); }
Server& Server::Patch(const std::string& p, Handler h) { return Add(patch_, p, std::move(h)); }
Server& Server::Delete(const std::string& p, Handler h) { return Add(delete_, p, std::move(h)); }
void Server::set_pre_routing_handler(PreRoutingHandler h) { pre_routing_ = std::move(h); }
void Server::set_exception_handler(ExceptionHandler h) { on_exception_ = std::move(h); }
void Server::set_logger(Logger logger) { logger_ = std::move(logger); }

bool Server::Dispatch(const std::vector<Route>& routes, Request& req, Response& res) const {
  for (const auto& route : routes) {
    if (std::regex_match(req.path, req.matches, route.pattern)) {
      route.handler(req, res);
      return true;
    }
  }
  return false;
}

void Server::Handle(Request& req, Response& res) const {
  try {
    if (pre_routing_ && pre_routing_(req, res) == HandlerResponse::Handled) {
      if (res.status == -1) res.status = 200;
    } else {
      const std::string& m = req.method;
      const std::vector<Route>* routes = m == "GET" || m == "HEAD" ? &get_
                                         : m == "POST"             ? &post_
                                         : m == "PUT"              ? &put_
                                         : m == "PATCH"            ? &patch_
                                         : m == "DELETE"           ? &delete_
                                                                   : nullptr;
      if (routes == nullptr && m != "OPTIONS" && m != "CONNECT") {
        res.status = 400;
      } else if (routes != nullptr && Dispatch(*routes, req, res)) {
        if (res.status == -1) res.status = 200;
      } else if (res.status == -1) {
        res.status = 404;
      }
    }
  } catch (...) {
    res = Response();
    if (on_exception_) {
      on_exception_(req, res, std::current_exception());
    }
    if (res.status == -1 || !on_exception_) res.status = 500;
  }
  if (logger_) logger_(req, res);
}

bool Server::bind_to_port(const std::string& host, int port) {
  if (!impl_) impl_ = std::make_shared<Impl>(*this, limits_);
  auto& acceptor = impl_->acceptor;
  ErrorCode ec;
  tcp::resolver resolver(impl_->io);
  const auto results = resolver.resolve(
      host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return false;
  for (const auto& entry : results) {
    ErrorCode step;
    acceptor.open(entry.endpoint().protocol(), step);
    if (step) continue;
    if (RefuseSharedPort(static_cast<int>(acceptor.native_handle())) != 0) {
      acceptor.close(step);
      continue;
    }
    acceptor.bind(entry.endpoint(), step);
    if (!step) acceptor.listen(net::socket_base::max_listen_connections, step);
    if (!step) return true;
    acceptor.close(step);
  }
  return false;
}

int Server::bind_to_any_port(const std::string& host) {
  if (!bind_to_port(host, 0)) return -1;
  ErrorCode ec;
  const auto local = impl_->acceptor.local_endpoint(ec);
  return ec ? -1 : local.port();
}

bool Server::listen_after_bind() {
  if (impl_ && impl_->stopping) return true;  // stopped before it began
  if (!impl_ || !impl_->acceptor.is_open()) return false;
  impl_->running = true;
  impl_->Accept();
  // Two threads of I/O: the reading and writing is light (handlers run on the workers); a second
  // one keeps a TLS handshake from delaying the others.
  std::thread second([impl = impl_] { impl->io.run(); });
  impl_->io.run();
  second.join();
  impl_->running = false;
  return impl_->stopping;
}

void Server::stop() {
  if (!impl_) return;
  std::shared_ptr<Impl> impl = impl_;
  if (impl->stopping.exchange(true)) return;
  net::post(impl->io, [impl] {
    ErrorCode ignored;
    impl->acceptor.close(ignored);
    std::vector<std::shared_ptr<Impl::Connection>> open;
    {
      std::lock_guard lock(impl->mu);
      for (auto& [raw, weak] : impl->connections) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->Shutdown();
  });
}

bool Server::is_running() const { return impl_ && impl_->running; }

}  // namespace hx::http
