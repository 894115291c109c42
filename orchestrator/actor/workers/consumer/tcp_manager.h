// orchestrator/actor/workers/consumer/tcp_manager.h: one PHP worker process and its protocol.
//
// A TCPManager starts one worker process, watches its standard output ("server ok" puts a token
// in the token queue and calls the ready callback, "server down" stops the manager) and standard
// error (logged), connects once to the worker's TCP port, and sends one message at a time as a
// frame: "SIZE=" plus the JSON length in 16 zero-padded digits, then the JSON object
// {"id","topic","data","trace"}. The worker answers each frame with a verdict line ("message ok
// <id>" / "message failed <id>") and a readiness line ("next" / "stop"). A manager serves one
// process once: any end of the worker stops the manager for good and its token queue closes.
//
// Thread-safety: Handle and Unlock are called by the one processor that holds the token; Stop
// may be called any number of times from any thread. Managers are shared_ptr-owned: their
// watcher threads keep them alive until they end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orchestrator/actor/workers/command.h"
#include "orchestrator/logger/logger.h"
#include "orchestrator/utils/chan.h"
#include "pkg/errors/error.h"

namespace hx::orchestrator::consumer {

// Errors of a handling (texts exact; callers test them with hx::is).
extern const std::error_code kAlreadyClosed;     // "already closed"
extern const std::error_code kNoConnection;      // "no connection could be established"
extern const std::error_code kMarshalFailed;     // "failed to marshal message"
extern const std::error_code kWriteFailed;       // "failed to write message to TCP Server"
extern const std::error_code kHandlingTimeout;   // "timeout reached for message handling"
extern const std::error_code kManagerStopped;    // "TCP Manager stopped while handling message"
extern const std::error_code kConnectionLost;    // "TCP Server connection lost while handling message"

// The JSON object of a frame.
struct NewMessageReceived {
  std::string Id;
  std::string Topic;
  std::string Data;
  std::string Trace;
};

// The JSON text of a frame: a standard encoding that also writes <, >, & and U+2028/U+2029 as
// \u escapes and replaces bytes that are not UTF-8 by U+FFFD.
std::string EncodeMessage(const NewMessageReceived& message);
// "SIZE=" followed by `length` padded to 16 digits.
std::string FrameHeader(std::size_t length);

using OnReadyFunc = std::function<void()>;

class TCPManager : public std::enable_shared_from_this<TCPManager> {
 public:
  TCPManager(int port, std::size_t token_capacity, std::unique_ptr<workers::Command> command,
             log::Logger logger);
  ~TCPManager();
  TCPManager(const TCPManager&) = delete;
  TCPManager& operator=(const TCPManager&) = delete;

  // Starts the process and its watchers; "already closed" on a stopped manager.
  hx::Status Start(OnReadyFunc on_ready);
  // The token queue: a token means the worker can take one message now. Closed once stopped.
  Chan<int>& Available() { return tokens_; }
  // Sends one message and waits for its verdict: true = success, false = the worker reported
  // failure; an error when the message could not be handled. Returns after the worker's
  // readiness line (the token then goes back by itself) or the end of that wait (the manager is
  // then stopped), each bounded by `timeout`.
  hx::Result<bool> Handle(const NewMessageReceived& message, std::chrono::nanoseconds timeout);
  // Gives a token back unless the manager is closed; never waits, never exceeds the capacity.
  void Unlock();
  // Stops the manager and kills the process. A graceful first stop waits for the admitted
  // handling first.
  void Stop(bool graceful);
  int Port() const { return port_; }
  bool Closed() const { return closed_.load(); }

 private:
  struct Verdict {
    bool ok;
    std::string id;
  };
  bool Admit();
  void Leave();
  bool WaitReady(std::chrono::nanoseconds timeout);
  bool CheckConn();
  enum class Fill { kData, kEof, kTimeout, kStopped, kWake };
  static constexpr std::size_t kMaxReplyLine = 4096;
  void ReadLoop();
  void ProcessLine(const std::string& line);
  void PublishVerdict(Verdict v);
  // Names the message whose verdict a handling now waits for (after dropping verdicts still
  // queued), or, with a null pointer, that no handling waits.
  void Expect(const NewMessageReceived* message);
  // `base` with the message's id and trace.
  static log::Logger MessageLogger(const log::Logger& base, const NewMessageReceived& message);
  bool DrainLines();                                    // REQUIRES: read_mu_
  Fill ReadSome(int timeout_ms, bool watch_wake);       // REQUIRES: read_mu_
  Fill Receive();                                       // REQUIRES: read_mu_
  ChanStatus ReadFor(const std::function<bool()>& ready,
                     std::chrono::steady_clock::time_point deadline);
  void WatchOutput(int fd, bool is_stdout, OnReadyFunc on_ready);
  void HandleStdoutLine(const std::string& line, const OnReadyFunc& on_ready);
  hx::Status WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline,
                      std::size_t& done);

  const int port_;
  const std::size_t token_capacity_;
  std::unique_ptr<workers::Command> cmd_;
  log::Logger logger_;

  std::mutex feeding_;
  Chan<int> tokens_;
  Chan<Verdict> results_{1};
  Chan<bool> readiness_{1};
  std::mutex waiting_mu_;
  const NewMessageReceived* waiting_ = nullptr;  // guarded by waiting_mu_; set while one waits

  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int wg_ = 0;

  // Sockets and wake-ups are descriptors on Linux; on Windows a socket and event handles, which
  // the same integer holds (-1 for none).
  std::mutex conn_mu_;
  std::intptr_t conn_ = -1;
  std::intptr_t conn_event_ = -1;  // Windows: set when the socket has something to read
  bool connect_tried_ = false;

  // The reply stream is read by the reply reader while no handling waits, and by the waiting
  // handling itself otherwise (it wakes the reader through wake_fd_ and takes read_mu_).
  const std::intptr_t wake_fd_;
  const std::intptr_t stop_fd_;  // readable (set) once the manager stopped
  std::mutex read_mu_;
  std::string read_buf_;    // guarded by read_mu_
  std::string read_error_;  // guarded by read_mu_
  bool eof_ = false;        // guarded by read_mu_
  std::mutex want_mu_;
  bool want_read_ = false;                               // guarded by want_mu_
  bool reader_polling_ = false;                          // guarded by want_mu_
  std::chrono::steady_clock::time_point last_release_;  // guarded by want_mu_
  std::condition_variable want_cv_;

  std::stop_source ctx_;
  std::atomic<bool> closed_{false};
  std::once_flag shutdown_;
  std::atomic<bool> graceful_stop_{false};
};

// Chooses a free TCP port by listening briefly on port 0.
hx::Result<int> FindAvailablePort();

}  // namespace hx::orchestrator::consumer
