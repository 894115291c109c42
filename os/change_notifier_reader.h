// os/change_notifier_reader.h: what every platform's change notifier shares: one reader thread
// owns the system's handles and serves the Add and Remove requests that other threads hand to
// it, and both queues. A platform's notifier derives from ReaderNotifier, starts the reader in
// its constructor (StartReader), wakes it in Wake(), lets it call ServeRequests() when woken,
// and calls FinishReader() as the reader's last step.
//
// Thread-safety: as ChangeNotifier. mu_ guards requests_, closed_ and whatever the platform adds
// under it.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "os/change_notifier.h"

namespace hx::os {

class ReaderNotifier : public ChangeNotifier {
 public:
  explicit ReaderNotifier(std::size_t capacity) : events_(capacity), errors_(1) {}

  hx::Status AddWith(const std::string& path, const WatchOptions& options) override {
    return Hand({.add = true, .path = Clean(path), .options = options, .reply = {}});
  }

  hx::Status Remove(const std::string& path, bool recursive) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
    }
    WatchOptions o;
    o.recursive = recursive;
    return Hand({.add = false, .path = Clean(path), .options = o, .reply = {}});
  }

  hx::Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    closing_.request_stop();
    Wake();
    if (reader_.joinable()) reader_.join();
    return closeResult_;
  }

  hx::Queue<ChangeEvent>& Events() override { return events_; }
  hx::Queue<hx::Error>& Errors() override { return errors_; }

 protected:
  // The path as watches are kept (no trailing separator, ...).
  virtual std::string Clean(const std::string& path) const = 0;
  // Makes the reader call ServeRequests() soon, or end when closing_ is stopped.
  virtual void Wake() = 0;
  // Run by the reader for each request.
  virtual hx::Status AddWatch(const std::string& path, const WatchOptions& options) = 0;
  virtual hx::Status RemoveWatch(const std::string& path, const WatchOptions& options) = 0;

  void StartReader(std::function<void()> run) { reader_ = std::thread(std::move(run)); }

  void ServeRequests() {
    for (;;) {
      Request r;
      {
        std::lock_guard lock(mu_);
        if (requests_.empty() || closing_.stop_requested()) return;
        r = std::move(requests_.front());
        requests_.pop_front();
      }
      hx::Status result = r.add ? AddWatch(r.path, r.options) : RemoveWatch(r.path, r.options);
      Served();
      r.reply.set_value(std::move(result));
    }
  }
  // Called after each request was served, before its caller learns the answer.
  virtual void Served() {}

  // Answers what still waits with kClosed and closes both queues.
  void FinishReader() {
    std::deque<Request> left;
    {
      std::lock_guard lock(mu_);
      left.swap(requests_);
    }
    for (auto& r : left) r.reply.set_value(std::unexpected(Closed()));
    events_.Close();
    errors_.Close();
  }

  // Waits until the event is queued; dropped when a Close is pending.
  void Send(ChangeEvent ev) { (void)events_.Send(std::move(ev), closing_.get_token()); }
  void SendError(hx::Error err) { (void)errors_.Send(std::move(err), closing_.get_token()); }

  static hx::Error Closed() { return hx::Error(hx::kClosed, "vantrel: watcher already closed"); }

  std::stop_source closing_;
  hx::Status closeResult_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_

 private:
  struct Request {
    bool add = true;
    std::string path;
    WatchOptions options;
    std::promise<hx::Status> reply;
  };

  hx::Status Hand(Request r) {
    std::future<hx::Status> answer = r.reply.get_future();
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(Closed());
      requests_.push_back(std::move(r));
    }
    Wake();
    return answer.get();
  }

  hx::Queue<ChangeEvent> events_;
  hx::Queue<hx::Error> errors_;
  std::deque<Request> requests_;  // guarded by mu_
  std::thread reader_;
};

}  // namespace hx::os
