#include "ntfshelper/helper_server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/Net.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadPool.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

bool requestArrived(std::string_view bytes, std::size_t bodyLead, std::size_t limit) {
  if (bytes.size() >= limit) return true;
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
  if (at == bytes.size()) return false;
  std::size_t contentLength = 0;
  bool expectContinue = false;
  for (bool requestLine = true;; requestLine = false) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) return false;
    std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() && !requestLine) break;
    if (named(line, "content-length")) {
      contentLength = 0;
      for (char c : line.substr(15)) {
        if (c >= '0' && c <= '9') {
          contentLength =
              std::min<std::size_t>(contentLength * 10 + static_cast<std::size_t>(c - '0'), limit);
        } else if (c != ' ' && c != '\t') {
          contentLength = 0;  // not a length: the HTTP layer answers it
          break;
        }
      }
    } else if (named(line, "expect")) {
      expectContinue = true;  // the body follows only the server's 100 Continue
    }
  }
  if (contentLength == 0 || expectContinue) return true;
  return bytes.size() - at >= std::min(contentLength, bodyLead);
}

namespace {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
int pollSockets(PollEntry* entries, std::size_t count, int milliseconds) {
  return WSAPoll(entries, static_cast<ULONG>(count), milliseconds);
}
// A caller that ends its side with its head still incomplete waits for its deadline here.
constexpr short kPeerEnded = 0;
#else
using PollEntry = pollfd;
int pollSockets(PollEntry* entries, std::size_t count, int milliseconds) {
  return ::poll(entries, static_cast<nfds_t>(count), milliseconds);
}
// Reported without the bytes that wait being read: a caller that ended its side.
constexpr short kPeerEnded = POLLRDHUP;
#endif

}  // namespace

// The accepting side of the helper's server: one thread accepts connections and waits, on all of
// them at once, until each has sent its request's head; only then it hands the connection to the
// dispatcher, whose threads and queue places so go to whole requests. A connection that sends
// nothing more for a while is looked at again less often (up to every 200 ms); one still
// without its head at its deadline is closed unanswered, and so is the one that has waited
// longest when a new one comes to a full front (kMaxWaiting, within the program's share of
// descriptors). Thread-safety: the thread owns the waiting connections; stop() and the accessors
// may be called from any other thread.
class RequestWaiter {
 public:
  static constexpr std::size_t kMaxWaiting = 1024;
  static constexpr std::size_t kHeadLimit = 64 * 1024;  // past it the HTTP layer refuses the head
  static constexpr std::size_t kBodyLead = 32 * 1024;   // of a body, waited for with the head

  RequestWaiter(const Poco::Net::ServerSocket& listener,
                Poco::AutoPtr<Poco::Net::TCPServerDispatcher> dispatcher,
                std::chrono::milliseconds deadline)
      : listener_(listener),
        port_(listener.address().port()),
        dispatcher_(std::move(dispatcher)),
        deadline_(deadline),
        maxWaiting_(hx::os::ListenerShare(kMaxWaiting, 1)),
        buffer_(kHeadLimit + kBodyLead),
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
    Clock::time_point recheck;  // when bytes were seen and the head is not complete yet
    std::chrono::milliseconds pause{0};
    std::size_t seen = 0;
  };

  void run() {
    std::vector<PollEntry> entries;
    std::vector<std::size_t> polled;  // the index in waiting_ of each entry from `first` on
    std::vector<char> ready;
    Clock::time_point listenPausedUntil{};
    while (!stopping_) {
      Clock::time_point now = Clock::now();
      std::erase_if(waiting_, [&](Waiting& w) {
        if (w.deadline > now) return false;
        close(w);
        return true;
      });
      entries.clear();
      polled.clear();
      const bool listening = now >= listenPausedUntil;
      if (listening) {
        entries.push_back(PollEntry{});
        entries.back().fd = listener_.impl()->sockfd();
        entries.back().events = POLLIN;
      }
      const std::size_t first = entries.size();  // the waiting connections' entries follow
      Clock::time_point wake = now + std::chrono::milliseconds(100);
      if (!listening) wake = std::min(wake, listenPausedUntil);
      for (std::size_t i = 0; i < waiting_.size(); ++i) {
        const Waiting& w = waiting_[i];
        wake = std::min(wake, w.deadline);
        short events = POLLIN;
        if (w.seen > 0) {
          // Readable for as long as its bytes wait: looked at again at its time instead, and
          // watched only for the end of its sending side.
          wake = std::min(wake, w.recheck);
          if (kPeerEnded == 0) continue;
          events = kPeerEnded;
        }
        entries.push_back(PollEntry{});
        entries.back().fd = w.socket.impl()->sockfd();
        entries.back().events = events;
        polled.push_back(i);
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
      ready.assign(waiting_.size(), 0);
      for (std::size_t k = first; k < entries.size(); ++k) {
        const std::size_t i = polled[k - first];
        if (entries[k].revents == 0) continue;
        // A caller that ended its side will send no more: the HTTP layer answers what it sent.
        ready[i] = waiting_[i].seen > 0 ? 2 : 1;
      }
      for (std::size_t i = waiting_.size(); i-- > 0;) {
        Waiting& w = waiting_[i];
        if (ready[i] == 2) {
          dispatcher_->enqueue(w.socket);
        } else if (ready[i] == 0 && !(w.seen > 0 && w.recheck <= now)) {
          continue;
        } else if (!examine(w, now)) {
          continue;
        }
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
      Poco::Net::StreamSocket socket;
      try {
        socket = listener_.acceptConnection();
        // An accepted socket may take the listener's non-blocking mode.
        socket.setBlocking(true);
        socket.setNoDelay(true);
      } catch (const Poco::Exception&) {
        return taken > 0;  // none left, or a failed accept (the listener rests a moment)
      }
      if (waiting_.size() >= maxWaiting_) {
        // Full: the connection that has waited longest makes room for the new one.
        auto oldest = std::min_element(
            waiting_.begin(), waiting_.end(),
            [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
        close(*oldest);
        *oldest = Waiting{socket, now + deadline_, now};
        continue;
      }
      waiting_.push_back(Waiting{socket, now + deadline_, now});
    }
    return true;
  }

  // Looks at what `w` has sent; true when it is done with here (handed on or closed).
  bool examine(Waiting& w, Clock::time_point now) {
    int n = 0;
    try {
      n = w.socket.receiveBytes(buffer_.data(), static_cast<int>(buffer_.size()), MSG_PEEK);
    } catch (const Poco::Exception&) {
      n = -1;
    }
    if (n <= 0) {  // ended or failed before its request came
      close(w);
      return true;
    }
    if (requestArrived({buffer_.data(), static_cast<std::size_t>(n)}, kBodyLead, buffer_.size())) {
      dispatcher_->enqueue(w.socket);
      return true;
    }
    if (static_cast<std::size_t>(n) > w.seen) {
      w.seen = static_cast<std::size_t>(n);
      w.pause = std::chrono::milliseconds(5);
    } else {
      w.pause = std::min(w.pause * 2, std::chrono::milliseconds(200));
    }
    w.recheck = now + w.pause;
    return false;
  }

  static void closeSocket(Poco::Net::StreamSocket& socket) {
    try {
      socket.close();
    } catch (const Poco::Exception&) {
      // gone already
    }
  }
  static void close(Waiting& w) { closeSocket(w.socket); }

  Poco::Net::ServerSocket listener_;
  const Poco::UInt16 port_;
  Poco::AutoPtr<Poco::Net::TCPServerDispatcher> dispatcher_;
  const std::chrono::milliseconds deadline_;
  const std::size_t maxWaiting_;  // within the program's share of descriptors
  std::vector<char> buffer_;
  std::vector<Waiting> waiting_;  // only the thread touches it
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
