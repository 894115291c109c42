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

#include "os/open_files.h"
#include "pkg/http/server/server.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace hx::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The bytes of a response, its status line in the request's version; the body left out for
// HEAD.
std::string Serialize(const Request& req, const Response& res, bool keep_alive) {
  std::string out = (req.version == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ") +
                    std::to_string(res.status) + " " + StatusReason(res.status) + "\r\n";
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

std::string RefusalBytes(int status, const char* version) {
  return std::string(version) + " " + std::to_string(status) + " " + StatusReason(status) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Body memory is taken from the listener's budget in steps of this much for a chunked body.
constexpr std::size_t kBudgetStep = 64 << 10;

}  // namespace

// What the connections share with the server; kept alive by every connection.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Connection {
    // kHead: no complete head yet (the TLS handshake included); kIdle: waiting for the next
    // request of a keep-alive connection; kBody: reading an admitted body; kBusy: handled or
    // answered. Only kHead and kIdle connections are closed to make room.
    enum Phase : int { kHead, kIdle, kBody, kBusy };
    virtual ~Connection() = default;
    virtual void Start() = 0;
    // Closes once the request being handled (if any) is answered.
    virtual void Shutdown() = 0;
    // Closes at once: another caller needs the place.
    virtual void Evict() = 0;
    void Enter(Phase p) {
      since.store(Ticks(), std::memory_order_relaxed);
      phase.store(p, std::memory_order_relaxed);
    }
    std::string source;  // the remote address
    std::atomic<int> phase{kHead};
    std::atomic<std::int64_t> since{Ticks()};
  };

  Impl(const Server& server, const ServerLimits& limits)
      : server(server), limits(limits), acceptor(io), workers(WorkerCount(limits)) {}

  void Accept();
  void Adopt(tcp::socket socket);
  // The connection to close for a new caller at the cap, taken out of the count; null when none
  // may be closed. Under mu.
  std::shared_ptr<Connection> MakeRoom();
  void Forget(Connection* c) {
    std::lock_guard lock(mu);
    Drop(c);
  }
  // Under mu.
  void Drop(Connection* c) {
    if (connections.erase(c) == 0) return;
    auto it = per_source.find(c->source);
    if (it != per_source.end() && --it->second == 0) per_source.erase(it);
  }
  // Takes `n` body bytes from the budget; false when they would pass it.
  bool Reserve(std::size_t n) {
    std::size_t held = body_bytes.load(std::memory_order_relaxed);
    do {
      if (n > limits.body_budget || held > limits.body_budget - n) return false;
    } while (!body_bytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Release(std::size_t n) { body_bytes.fetch_sub(n, std::memory_order_relaxed); }
  bool Admit(const Request& head, Response& res) const { return server.Admit(head, res); }
  void Handle(Request& req, Response& res, bool admitted) const {
    server.Handle(req, res, admitted);
  }
  void Log(const Request& req, const Response& res) const {
    if (server.logger_) server.logger_(req, res);
  }

  const Server& server;
  const ServerLimits limits;
  net::io_context io;
  tcp::acceptor acceptor;
  net::thread_pool workers;
  std::unique_ptr<net::ssl::context> tls;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> body_bytes{0};
  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by mu
  std::unordered_map<std::string, std::size_t> per_source;                 // guarded by mu
};

std::size_t WorkerCount(const ServerLimits& limits) {
  return limits.workers > 0 ? static_cast<std::size_t>(limits.workers)
                            : std::max<std::size_t>(8, std::thread::hardware_concurrency() - 1);
}

namespace {

template <class Stream>
class Connection final : public Server::Impl::Connection,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(std::shared_ptr<Server::Impl> impl, tcp::socket socket, std::string remote_addr,
             int remote_port, Args&&... args)
      : impl_(std::move(impl)),
        stream_(std::move(socket), std::forward<Args>(args)...),
        timer_(stream_.get_executor()),
        reader_(impl_->limits.reader),
        remote_addr_(std::move(remote_addr)),
        remote_port_(remote_port) {
    source = remote_addr_;
  }
  ~Connection() override {
    if (reserved_ > 0) impl_->Release(reserved_);
    impl_->Forget(this);
  }

  void Start() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      ReadNext();
    } else {
      Arm(impl_->limits.head_timeout);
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

  void Evict() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->busy_) self->Close();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  tcp::socket& Socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  // One timer bounds what the connection is waiting for; when it fires the connection closes.
  void Arm(std::chrono::milliseconds after) { ArmUntil(Clock::now() + after); }
  void ArmUntil(Clock::time_point when) {
    timer_.expires_at(when);
    timer_.async_wait([self = this->shared_from_this(), gen = ++gen_](const ErrorCode& ec) {
      if (!ec && gen == self->gen_) self->Close();
    });
  }
  // The request's time runs from its first byte; its head has less of it.
  void StartDeadline() {
    const auto now = Clock::now();
    deadline_ = now + impl_->limits.request_timeout;
    ArmUntil(std::min(deadline_, now + impl_->limits.head_timeout));
  }
  // A body's next byte is waited for a while, within the request's time.
  void ArmBody() {
    ArmUntil(std::min(deadline_, Clock::now() + impl_->limits.body_idle_timeout));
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
    if (reader_.Idle() && n > 0) {
      StartDeadline();
      if (phase.load(std::memory_order_relaxed) != kHead) Enter(kHead);
    } else if (in_body_ && n > 0) {
      ArmBody();
    }
    Next(reader_.Feed(std::string_view(buf_.data(), n)));
  }

  void Next(RequestReader::State state) {
    switch (state) {
      case RequestReader::State::kNeedMore:
        if (in_body_ && !Budget()) return Refuse(503);
        if (reader_.TakeContinue()) {
          return Write(std::make_shared<std::string>(std::string(reader_.Version()) +
                                                     " 100 Continue\r\n\r\n"),
                       true, true);
        }
        return ReadNext();
      case RequestReader::State::kHead:
        return OnHead();
      case RequestReader::State::kFailed:
        return Write(std::make_shared<std::string>(
                         RefusalBytes(reader_.FailStatus(), reader_.Version())),
                     false, false);
      case RequestReader::State::kDone:
        if (in_body_ && !Budget()) return Refuse(503);
        return Dispatch();
    }
  }

  // The head of a request with a body is complete: who calls, and whether the listener has room
  // for the body, are settled before any of the body is taken.
  void OnHead() {
    // A small body that came whole with its head costs nothing more to take: the request goes
    // to a worker as it is and is admitted there, as one without a body is, which keeps the
    // I/O threads to reading and writing.
    if (const auto declared = reader_.DeclaredBody();
        declared && *declared <= buf_.size() && reader_.Buffered() >= *declared) {
      return Next(reader_.Resume());
    }
    Enter(kBody);
    head_ = std::make_shared<Request>(reader_.Head());
    head_->remote_addr = remote_addr_;
    head_->remote_port = remote_port_;
    Response res;
    if (!impl_->Admit(*head_, res)) {
      return Write(std::make_shared<std::string>(Serialize(*head_, res, false)), false, false);
    }
    in_body_ = true;
    declared_ = reader_.DeclaredBody().has_value();
    if (declared_) {
      const std::uint64_t length = *reader_.DeclaredBody();
      if (length > 0 && (length > impl_->limits.body_budget ||
                         !impl_->Reserve(static_cast<std::size_t>(length)))) {
        return Refuse(503);
      }
      reserved_ = static_cast<std::size_t>(length);
    }
    ArmBody();
    Next(reader_.Resume());
  }

  // A chunked body's bytes so far are within what the connection holds of the budget.
  bool Budget() {
    if (declared_) return true;
    const std::size_t body = reader_.BodyBytes();
    if (body <= reserved_) return true;
    const std::size_t more = (body - reserved_ + kBudgetStep - 1) / kBudgetStep * kBudgetStep;
    if (!impl_->Reserve(more)) return false;
    reserved_ += more;
    return true;
  }

  void ReleaseBody() {
    if (reserved_ > 0) impl_->Release(reserved_);
    reserved_ = 0;
  }

  // Answered at once and closed: the rest of the request is not read.
  void Refuse(int status) {
    in_body_ = false;
    ReleaseBody();
    Response res;
    res.status = status;
    if (status == 503) res.set_header("Retry-After", "1");
    Request head = head_ ? *head_ : Request{};
    if (!head_) head.version = reader_.Version();
    impl_->Log(head, res);
    Write(std::make_shared<std::string>(Serialize(head, res, false)), false, false);
  }

  // The request goes to a worker; the I/O thread goes on with other connections.
  void Dispatch() {
    Disarm();
    busy_ = true;
    Enter(kBusy);
    const bool admitted = in_body_;
    in_body_ = false;
    std::shared_ptr<Request> req;
    if (admitted) {  // the head was read into a request already
      req = std::move(head_);
      req->body = reader_.TakeBody();
    } else {
      req = std::make_shared<Request>(reader_.TakeRequest());
      req->remote_addr = remote_addr_;
      req->remote_port = remote_port_;
    }
    head_.reset();
    const bool keep = reader_.KeepAlive();
    net::post(impl_->workers, [self = this->shared_from_this(), req, keep, admitted,
                               work = net::make_work_guard(impl_->io)] {
      Response res;
      self->impl_->Handle(*req, res, admitted);
      const bool keep_alive = keep && !self->impl_->stopping;
      auto bytes = std::make_shared<std::string>(Serialize(*req, res, keep_alive));
      req->body = std::string();
      net::post(self->stream_.get_executor(), [self, bytes, keep_alive] {
        self->busy_ = false;
        self->ReleaseBody();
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
            self->ArmBody();
            return self->ReadNext();
          }
          const auto state = self->reader_.Next();
          if (!self->reader_.Idle()) {  // pipelined
            self->StartDeadline();
            self->Enter(kHead);
          } else {
            self->Enter(kIdle);
          }
          self->Next(state);
        });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    in_body_ = false;
    ReleaseBody();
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
  Clock::time_point deadline_;
  std::shared_ptr<Request> head_;  // the head of the request whose body is being read
  std::size_t reserved_ = 0;       // body bytes held of the listener's budget
  std::uint64_t gen_ = 0;
  bool in_body_ = false;  // an admitted request's body is being read
  bool declared_ = false;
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

std::shared_ptr<Server::Impl::Connection> Server::Impl::MakeRoom() {
  std::shared_ptr<Connection> victim;
  std::size_t victim_count = 0;
  bool victim_head = false;
  std::int64_t victim_since = 0;
  for (auto& [raw, weak] : connections) {
    const int phase = raw->phase.load(std::memory_order_relaxed);
    if (phase != Connection::kHead && phase != Connection::kIdle) continue;
    auto c = weak.lock();
    if (!c) continue;
    const std::size_t count = per_source[raw->source];
    const bool head = phase == Connection::kHead;
    const std::int64_t since = raw->since.load(std::memory_order_relaxed);
    // The source that holds the most; of its connections one without a head before an idle
    // one, the longest waiting first.
    const bool better = !victim || count > victim_count ||
                        (count == victim_count &&
                         (head > victim_head || (head == victim_head && since < victim_since)));
    if (!better) continue;
    victim = std::move(c);
    victim_count = count;
    victim_head = head;
    victim_since = since;
  }
  if (victim) Drop(victim.get());
  return victim;
}

void Server::Impl::Adopt(tcp::socket socket) {
  ErrorCode ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  std::string addr = remote.address().to_string();
  std::shared_ptr<Connection> c, victim;
  {
    std::lock_guard lock(mu);
    const auto held = per_source.find(addr);
    if (limits.max_per_source > 0 && held != per_source.end() &&
        held->second >= limits.max_per_source) {
      ErrorCode ignored;
      socket.close(ignored);  // this source holds its share
      return;
    }
    if (connections.size() >= limits.max_connections) {
      victim = MakeRoom();
      if (!victim) {
        ErrorCode ignored;
        socket.close(ignored);  // every place is in use by a request
        return;
      }
    }
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const int port = remote.port();
    if (tls) {
      c = std::make_shared<::hx::http::Connection<net::ssl::stream<tcp::socket>>>(
          shared_from_this(), std::move(socket), addr, port, *tls);
    } else {
      c = std::make_shared<::hx::http::Connection<tcp::socket>>(shared_from_this(),
                                                                std::move(socket), addr, port);
    }
    connections.emplace(c.get(), c);
    ++per_source[addr];
  }
  if (victim) victim->Evict();
  c->Start();
}

Server::Server(ServerLimits limits) : limits_(limits) {
  limits_.max_connections =
      hx::os::ListenerShare(limits.max_connections, std::max<std::size_t>(1, limits.listeners));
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
void Server::set_admission_handler(AdmissionHandler h) { admission_ = std::move(h); }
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

bool Server::Admit(const Request& head, Response& res) const {
  if (!admission_) return true;
  try {
    if (admission_(head, res) == HandlerResponse::Unhandled) return true;
    if (res.status == -1) res.status = 200;
  } catch (...) {
    res = Response();
    res.status = 500;
  }
  if (logger_) logger_(head, res);
  return false;
}

void Server::Handle(Request& req, Response& res, bool admitted) const {
  if (!admitted && !Admit(req, res)) return;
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
