#include "ntfshelper/helper_server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/Net.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadPool.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ntfshelper/request_handlers.h"
#include "os/open_files.h"
#include "pkg/http/listen.h"

namespace {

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

namespace {

// What the head of `bytes` says of its body, and where the body starts; nullopt while the head
// is not complete.
struct HeadFacts {
  std::size_t bodyAt = 0;
  std::size_t contentLength = 0;
  bool chunked = false;
  bool expectContinue = false;
};

std::optional<HeadFacts> readHead(std::string_view bytes, std::size_t limit) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto named = [&](std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (lower(line[i]) != name[i]) return false;
    }
    return true;
  };
  // The HTTP layer skips white space before the request line; so does the wait for it.
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == ' ' || (bytes[at] >= '\t' && bytes[at] <= '\r'))) ++at;
  if (at == bytes.size()) return std::nullopt;
  HeadFacts facts;
  for (bool requestLine = true;; requestLine = false) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() && !requestLine) break;
    if (named(line, "content-length")) {
      facts.contentLength = 0;
      for (char c : line.substr(15)) {
        if (c >= '0' && c <= '9') {
          facts.contentLength = std::min<std::size_t>(
              facts.contentLength * 10 + static_cast<std::size_t>(c - '0'), limit);
        } else if (c != ' ' && c != '\t') {
          facts.contentLength = 0;  // not a length: the HTTP layer answers it
          break;
        }
      }
    } else if (named(line, "transfer-encoding")) {
      std::string value(line.substr(18));
      for (char& c : value) c = lower(c);
      facts.chunked = value.find("chunked") != std::string::npos;
    } else if (named(line, "expect")) {
      facts.expectContinue = true;  // the body follows only the server's 100 Continue
    }
  }
  facts.bodyAt = at;
  return facts;
}

// Whether a chunked body that starts `body` has ended (its last chunk and trailer) or is not
// one the HTTP layer would take.
bool chunkedBodyEnded(std::string_view body) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) return false;
    std::size_t size = 0;
    std::size_t i = at;
    for (; i < end; ++i) {
      const char c = body[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) break;
      if (size > (std::size_t{1} << 40)) return true;  // not a size to wait for
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    if (i == at) return true;  // no size: the HTTP layer answers it
    at = end + 1;
    if (size == 0) {
      // The trailer, up to its empty line.
      for (;;) {
        const std::size_t lineEnd = body.find('\n', at);
        if (lineEnd == std::string_view::npos) return false;
        const bool empty = lineEnd == at || (lineEnd == at + 1 && body[at] == '\r');
        at = lineEnd + 1;
        if (empty) return true;
      }
    }
    if (body.size() - at < size + 2) return false;
    at += size;
    if (body[at] == '\r') ++at;
    if (at >= body.size()) return false;
    ++at;  // the chunk's line end
  }
}

}  // namespace

bool requestArrived(std::string_view bytes, std::size_t bodyLead, std::size_t limit) {
  if (bytes.size() >= limit) return true;
  const auto head = readHead(bytes, limit);
  if (!head) return false;
  const std::string_view body = bytes.substr(head->bodyAt);
  // A body is waited for whole, or up to its lead (what is waited for of a longer one), also
  // after a 100 Continue and when it comes in chunks.
  if (head->chunked) return body.size() >= bodyLead || chunkedBodyEnded(body);
  // A declared body past the lead is not waited for: the layer refuses it as it is.
  if (head->contentLength == 0 || head->contentLength > bodyLead) return true;
  return body.size() >= head->contentLength;
}

bool continueAwaited(std::string_view bytes, std::size_t limit) {
  const auto head = readHead(bytes, limit);
  return head && head->expectContinue && bytes.size() == head->bodyAt &&
         (head->chunked || head->contentLength > 0);
}

namespace {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
int pollSockets(PollEntry* entries, std::size_t count, int milliseconds) {
  return WSAPoll(entries, static_cast<ULONG>(count), milliseconds);
}
#else
using PollEntry = pollfd;
int pollSockets(PollEntry* entries, std::size_t count, int milliseconds) {
  return ::poll(entries, static_cast<nfds_t>(count), milliseconds);
}
#endif

// A connection's socket that gives the bytes the front has already read from it before those
// still to come: the HTTP layer reads the whole request as if nothing had been taken.
class ReadAheadSocket : public Poco::Net::StreamSocketImpl {
 public:
  explicit ReadAheadSocket(poco_socket_t fd) : StreamSocketImpl(fd) {}
  void setReadAhead(std::string bytes) {
    ahead_ = std::move(bytes);
    at_ = 0;
  }
  int receiveBytes(void* buffer, int length, int flags = 0) override {
    if (at_ < ahead_.size() && length > 0) {
      const std::size_t n = std::min(ahead_.size() - at_, static_cast<std::size_t>(length));
      std::memcpy(buffer, ahead_.data() + at_, n);
      if ((flags & MSG_PEEK) == 0) {
        at_ += n;
        if (at_ == ahead_.size()) std::string().swap(ahead_), at_ = 0;
      }
      return static_cast<int>(n);
    }
    return StreamSocketImpl::receiveBytes(buffer, length, flags);
  }
  int available() override {
    return static_cast<int>(ahead_.size() - at_) + StreamSocketImpl::available();
  }
  bool poll(const Poco::Timespan& timeout, int mode) override {
    if ((mode & Poco::Net::Socket::SELECT_READ) != 0 && at_ < ahead_.size()) return true;
    return StreamSocketImpl::poll(timeout, mode);
  }

 private:
  std::string ahead_;
  std::size_t at_ = 0;
};

}  // namespace

// The accepting side of the helper's server: one thread accepts connections and waits, on all of
// them at once, until each has sent its whole request (its body up to the bound of the routes
// that read one); only then it hands the connection to the dispatcher, whose threads and queue
// places so go to whole requests. What a connection sends meanwhile is read into a buffer of its
// own, within a budget for all of them together. A request that asks for a 100 Continue is told
// so here. A connection still without its request at its deadline is closed unanswered, and so
// is the one that has waited longest when a new one comes to a full front (kMaxWaiting, within
// the program's share of descriptors), and one whose bytes would pass the budget.
// Thread-safety: the thread owns the waiting connections; stop() and the accessors may be called
// from any other thread.
class RequestWaiter {
 public:
  static constexpr std::size_t kMaxWaiting = 1024;
  static constexpr std::size_t kHeadLimit = 64 * 1024;  // past it the HTTP layer refuses the head
  // The most of a body waited for: the bound of /checkmulti, the one route that reads a body.
  static constexpr std::size_t kBodyLead = kMaxCheckMultiBody;
  // What a request may bring before it goes on as it is (a chunked body's framing included).
  static constexpr std::size_t kRequestLimit = kHeadLimit + kBodyLead + 64 * 1024;
  // The bytes of all waiting connections together.
  static constexpr std::size_t kWaitingBytes = 64 << 20;

  RequestWaiter(const Poco::Net::ServerSocket& listener,
                Poco::AutoPtr<Poco::Net::TCPServerDispatcher> dispatcher,
                std::chrono::milliseconds deadline)
      : listener_(listener),
        port_(listener.address().port()),
        dispatcher_(std::move(dispatcher)),
        deadline_(deadline),
        maxWaiting_(hx::os::ListenerShare(kMaxWaiting, 1)),
        buffer_(64 * 1024),
        thread_([this] { run(); }) {}
  ~RequestWaiter() { stop(); }

  // Ends the thread: no connection is accepted any more and those still waiting are closed.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Poco::UInt16 port() const { return port_; }
  int waiting() const { return count_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    Poco::Net::StreamSocket socket;
    Clock::time_point deadline;
    std::string got;         // read so far
    bool continued = false;  // told "100 Continue"
  };

  void run() {
    std::vector<PollEntry> entries;
    Clock::time_point listenPausedUntil{};
    while (!stopping_) {
      Clock::time_point now = Clock::now();
      std::erase_if(waiting_, [&](Waiting& w) {
        if (w.deadline > now) return false;
        close(w);
        return true;
      });
      entries.clear();
      const bool listening = now >= listenPausedUntil;
      if (listening) {
        entries.push_back(PollEntry{});
        entries.back().fd = listener_.impl()->sockfd();
        entries.back().events = POLLIN;
      }
      const std::size_t first = entries.size();  // the waiting connections' entries follow
      Clock::time_point wake = now + std::chrono::milliseconds(100);
      if (!listening) wake = std::min(wake, listenPausedUntil);
      for (const Waiting& w : waiting_) {
        wake = std::min(wake, w.deadline);
        entries.push_back(PollEntry{});
        entries.back().fd = w.socket.impl()->sockfd();
        entries.back().events = POLLIN;
      }
      const auto pause = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      const int milliseconds = static_cast<int>(std::max<decltype(pause)>(pause, 0));
      if (entries.empty()) {  // nothing to poll while the listener rests
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        continue;
      }
      const int rc = pollSockets(entries.data(), entries.size(), milliseconds);
      if (rc < 0) continue;  // interrupted: the next round polls again
      now = Clock::now();
      for (std::size_t i = waiting_.size(); i-- > 0;) {
        if (entries[first + i].revents == 0) continue;
        Waiting& w = waiting_[i];
        if (!examine(w)) continue;
        std::swap(w, waiting_.back());
        waiting_.pop_back();
      }
      if (listening && (entries[0].revents & POLLIN) != 0 && !acceptAll(now)) {
        listenPausedUntil = now + std::chrono::milliseconds(50);
      }
      count_ = static_cast<int>(waiting_.size());
    }
    for (Waiting& w : waiting_) close(w);
    waiting_.clear();
    held_ = 0;
    count_ = 0;
    try {
      listener_.close();
    } catch (const Poco::Exception&) {
      // closed anyway
    }
  }

  // Takes the connections that wait to be accepted; false when not even one could be taken.
  bool acceptAll(Clock::time_point now) {
    for (int taken = 0; taken < 64; ++taken) {
      const poco_socket_t fd = ::accept(listener_.impl()->sockfd(), nullptr, nullptr);
      if (fd == POCO_INVALID_SOCKET) return taken > 0;  // none left, or a failed accept
      Poco::Net::StreamSocket socket(new ReadAheadSocket(fd));
      try {
        // An accepted socket may take the listener's non-blocking mode.
        socket.setBlocking(true);
        socket.setNoDelay(true);
      } catch (const Poco::Exception&) {
        closeSocket(socket);
        continue;
      }
      if (waiting_.size() >= maxWaiting_) {
        // Full: the connection that has waited longest makes room for the new one.
        auto oldest = std::min_element(
            waiting_.begin(), waiting_.end(),
            [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
        close(*oldest);
        *oldest = Waiting{socket, now + deadline_, {}, false};
        continue;
      }
      waiting_.push_back(Waiting{socket, now + deadline_, {}, false});
    }
    return true;
  }

  // Reads what `w` has sent; true when it is done with here (handed on or closed).
  bool examine(Waiting& w) {
    int n = 0;
    try {
      const int ready = w.socket.available();  // nothing is read ahead before it goes on
      const std::size_t room = kRequestLimit - w.got.size();
      const int want = static_cast<int>(std::min<std::size_t>(
          {static_cast<std::size_t>(std::max(ready, 1)), room, buffer_.size()}));
      if (held_ + static_cast<std::size_t>(want) > kWaitingBytes) {  // past the budget
        close(w);
        return true;
      }
      n = w.socket.receiveBytes(buffer_.data(), want);
    } catch (const Poco::Exception&) {
      n = -1;
    }
    if (n <= 0) {
      // Ended or failed: a caller that ended its side will send no more, and the HTTP layer
      // answers what it sent; one that sent nothing is closed.
      if (n == 0 && !w.got.empty()) return handOn(w);
      close(w);
      return true;
    }
    w.got.append(buffer_.data(), static_cast<std::size_t>(n));
    held_ += static_cast<std::size_t>(n);
    if (requestArrived(w.got, kBodyLead, kRequestLimit)) return handOn(w);
    if (!w.continued && continueAwaited(w.got, kRequestLimit)) {
      // The caller sends its body once told to: the wait for it goes on here, not on a thread
      // (the HTTP layer's own 100 Continue later is one more interim answer, which HTTP allows).
      w.continued = true;
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      try {
        w.socket.sendBytes(kContinue, static_cast<int>(sizeof kContinue - 1));
      } catch (const Poco::Exception&) {
        close(w);
        return true;
      }
    }
    return false;
  }

  // The connection goes to a thread with what was read of it.
  bool handOn(Waiting& w) {
    held_ -= w.got.size();
    static_cast<ReadAheadSocket*>(w.socket.impl())->setReadAhead(std::move(w.got));
    w.got.clear();
    dispatcher_->enqueue(w.socket);
    return true;
  }

  static void closeSocket(Poco::Net::StreamSocket& socket) {
    try {
      socket.close();
    } catch (const Poco::Exception&) {
      // gone already
    }
  }
  void close(Waiting& w) {
    held_ -= w.got.size();
    std::string().swap(w.got);
    closeSocket(w.socket);
  }

  Poco::Net::ServerSocket listener_;
  const Poco::UInt16 port_;
  Poco::AutoPtr<Poco::Net::TCPServerDispatcher> dispatcher_;
  const std::chrono::milliseconds deadline_;
  const std::size_t maxWaiting_;  // within the program's share of descriptors
  std::vector<char> buffer_;
  std::vector<Waiting> waiting_;  // only the thread touches it
  std::size_t held_ = 0;          // bytes in the waiting connections' buffers
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  std::thread thread_;  // last: it starts once everything above is in place
};

// Every connection the server has taken, from its acceptance to its end. Once closed it admits
// no connection and hands out no handler; connections still reading their request are ended.
// The entries are linked through themselves, so admitting and leaving allocate nothing.
class ConnectionGate {
 public:
  struct Entry {
    Poco::Net::StreamSocket socket;
    bool handling = false;  // guarded by the gate's mutex
    Entry* prev = nullptr;  // guarded by the gate's mutex
    Entry* next = nullptr;  // guarded by the gate's mutex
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
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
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
  // Linked statically, POCO's network layer (Winsock on Windows) starts only when asked to.
  Poco::Net::initializeNetwork();
  Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
  params->setKeepAlive(false);
  // A request's bytes already came whole (or its first part, for a long body): a body whose
  // next byte does not come for this long is cut off.
  params->setTimeout(Poco::Timespan(10, 0));
  params->setMaxQueued(context.settings.threadMaxQueued);
  params->setMaxThreads(context.settings.threadMaxThreads);
  params->setThreadIdleTime(Poco::Timespan(context.settings.threadIdleTime, 0));
  ListeningSocket socket(Poco::Net::SocketAddress(address, port));
  socket.setBlocking(false);  // accepted only when there is one, never waited for
  Poco::Net::HTTPRequestHandlerFactory::Ptr handlers(new GatedHandlerFactory(context, gate_));
  dispatcher_ = new Poco::Net::TCPServerDispatcher(
      new GatedConnectionFactory(params, handlers, gate_), Poco::ThreadPool::defaultPool(), params);
  waiter_ = std::make_unique<RequestWaiter>(socket, dispatcher_, kRequestDeadline);
}

HelperServer::~HelperServer() { stop(); }

Poco::UInt16 HelperServer::port() const { return waiter_->port(); }

int HelperServer::currentConnections() const {
  return waiter_->waiting() + dispatcher_->currentConnections();
}

void HelperServer::stop() {
  std::lock_guard lock(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  // The acceptor ends with the connections still waiting for their request, and those still
  // queued for a thread are dropped; those a thread takes from now on are closed unanswered.
  waiter_->stop();
  dispatcher_->stop();
  gate_->closeAndWait();
}

std::unique_ptr<HelperServer> startHelperServer(HelperContext& context, const std::string& address,
                                                Poco::UInt16 port) {
  return std::make_unique<HelperServer>(context, address, port);
}
