// watchdog/hx_worker.h: the watchdog's worker: a thread "Sync" that waits on its queue a second
// at a time and, each time the count of waits exceeds `frequency`, runs one check cycle over the
// local server stack (the web server, MongoDB, the NTFS helper and, when configured, the office
// converter), restarting what failed.
//
// A cycle that throws is logged and the loop goes on; only stop() ends it.
//
// Thread-safety: the main thread constructs, starts, stops and deletes the worker; the worker's
// own thread runs every check and restart. They share only the stop flag (atomic) and the queue
// (POCO's, thread-safe).
#pragma once

#include <Poco/Event.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace Harbex {

// Waits, time-outs and addresses of the worker; the defaults are the service's own values.
struct WorkerOptions {
  std::chrono::milliseconds wait{1000};            // one wait on the queue
  std::chrono::milliseconds statusTimeout{90000};  // the server-status request
  std::chrono::milliseconds checkTimeout{10000};   // the NTFS helper's /check
  std::string ntfsCheckUrl = "http://127.0.0.1:42742/check";
  std::chrono::milliseconds officeScriptLimit{60000};  // the office test script's run
  // Runs in place of checkServices when set (for tests of the loop).
  std::function<void()> cycle{};
};

class HXWorker : public Poco::Runnable {
 public:
  HXWorker(int frequency, const std::string& serverUrl, const std::string& ooServiceName,
           const std::string& ooScriptPath, const std::string& baseDirectory,
           WorkerOptions options = {});
  ~HXWorker() override;

  // Starts the thread and returns once it runs. Always true.
  bool start();
  // Stops the loop (after a cycle under way) and joins the thread. Always true.
  bool stop();
  void run() override;
  // Whether the thread is waiting on the queue now.
  bool isIdle();
  // The waits counted since the start (for tests).
  long waits() const { return waitCount_.load(); }

  // One check cycle: the checks, the summary line and the restarts.
  void checkServices();
  bool checkNTFS();
  bool checkOpenOffice();
  void restartApache();
  void restartMongo();
  void restartNTFS();
  void restartOpenOffice();

 private:
  std::string underBase(std::initializer_list<const char*> names) const;

  Poco::Thread thread;
  Poco::Event ready;
  Poco::NotificationQueue queue;
  std::atomic<bool> stopRequested{false};
  std::string baseDirectory;
  int frequency;
  std::string serverUrl;
  std::string ooServiceName;
  std::string ooScriptPath;
  WorkerOptions options_;
  std::atomic<long> waitCount_{0};
};

// Ends the running "mongod.exe" and deletes the lock file under `baseDirectory`.
void stopMongo(const std::string& baseDirectory);

}  // namespace Harbex
