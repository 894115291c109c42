// The checks of single components and their restarts.
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/Thread.h>
#include <Poco/URI.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/pipe_io.h"
#include "watchdog/hx_worker.h"
#include "watchdog/process_helpers.h"
#include "watchdog/program_directory.h"

namespace Harbex {

namespace {

constexpr long kRestartPauseMs = 500;

Poco::Logger& syncLogger() { return Poco::Logger::get("Sync"); }

// `base` with a separator appended, then `names` joined by the separator.
std::string pathUnder(const std::string& base, std::initializer_list<const char*> names) {
  std::string path = appendSeparator(base, Poco::Path::separator());
  bool first = true;
  for (const char* name : names) {
    if (!first) path += Poco::Path::separator();
    path += name;
    first = false;
  }
  return path;
}

// Reads `pipe` until its end or `deadline`; false when the deadline came first or the pipe
// could not be read.
bool readUntilEnd(Poco::Pipe& pipe, std::string& text,
                  std::chrono::steady_clock::time_point deadline) {
  auto ended = hx::os::ReadPipeUntil(nativePipeEnd(pipe.readHandle()), text, deadline);
  return ended && *ended;
}

// Waits for `process` to end until `deadline`; false when the deadline came first.
bool waitUntil(LaunchedProcess& process, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread waiter([&] {
    process.wait();
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  bool inTime;
  {
    std::unique_lock lock(mu);
    inTime = cv.wait_until(lock, deadline, [&] { return ended; });
  }
  if (!inTime) process.kill();  // the waiter returns once it has ended
  waiter.join();
  return inTime;
}

}  // namespace

std::string HXWorker::underBase(std::initializer_list<const char*> names) const {
  return pathUnder(baseDirectory, names);
}

bool HXWorker::checkNTFS() {
  Poco::LogStream log(syncLogger());
  try {
    const Poco::URI uri(options_.ntfsCheckUrl);
    std::string path = uri.getPathAndQuery();
    if (path.empty()) path.push_back('/');
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    session.setTimeout(Poco::Timespan(
        std::chrono::duration_cast<std::chrono::microseconds>(options_.checkTimeout).count()));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    return response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK;
  } catch (const Poco::Exception& e) {
    log.error() << "HXWorker::checkNTFS"
                << "Poco Exception caught : " << e.displayText() << " " << e.message() << std::endl;
  } catch (...) {
    log.error() << "HXWorker::checkNTFS"
                << "Unknown Exception caught : " << std::endl;
  }
  return false;
}

bool HXWorker::checkOpenOffice() {
  Poco::LogStream log(syncLogger());
  try {
    unsigned long pid = 0;
    if (!findProcess("soffice.bin", pid)) {
      log.error() << "soffice.bin not running, open office not running" << std::endl;
      return false;
    }
    try {
      Poco::Pipe out;
      const auto deadline = std::chrono::steady_clock::now() + options_.officeScriptLimit;
      LaunchedProcess script =
          launchProcess(underBase({"php", "php.exe"}), {ooScriptPath}, nullptr, &out, nullptr);
      std::string text;
      const bool read = readUntilEnd(out, text, deadline);
      // A script that does not end within the limit is ended and counts as failed.
      if (!waitUntil(script, deadline) || !read) {
        log.trace() << "Failed to start OO Check Script" << std::endl;
        return false;
      }
      log.trace() << "Output from OO Check: " << text << std::endl;
      return text.find("OK") != std::string::npos;
    } catch (...) {
      log.trace() << "Failed to start OO Check Script" << std::endl;
      return false;
    }
  } catch (const Poco::Exception& e) {
    log.error() << "HXWorker::checkOpenOffice"
                << "Poco Exception caught : " << e.displayText() << " " << e.message() << std::endl;
  } catch (...) {
    log.error() << "HXWorker::checkOpenOffice"
                << "Unknown Exception caught : " << std::endl;
  }
  return false;
}

void HXWorker::restartApache() {
  Poco::LogStream log(syncLogger());
  if (!setWorkingDirectory(baseDirectory)) return;
  try {
    launchProcess(underBase({"apache", "bin", "pv.exe"}), {"-f", "-k", "-q", "httpd*"});
  } catch (...) {
    log.error() << "Failed to stop Apache" << std::endl;
  }
  Poco::Thread::sleep(kRestartPauseMs);
  if (serviceExists("Apache2.4")) {
    if (!startService("Apache2.4")) log.error() << "Failed to start Apache" << std::endl;
    return;
  }
  try {
    launchProcess(underBase({"apache", "bin", "httpd.exe"}), {});
  } catch (...) {
    log.error() << "Failed to start Apache" << std::endl;
  }
}

void stopMongo(const std::string& baseDirectory) {
  Poco::LogStream log(syncLogger());
  unsigned long pid = 0;
  if (findProcess("mongod.exe", pid) && !endProcess(pid)) {
    log.error() << "Failed to stop Mongo" << std::endl;
  }
  Poco::Thread::sleep(kRestartPauseMs);
  try {
    Poco::File lock(pathUnder(baseDirectory, {"mongodb", "bin", "data", "mongod.lock"}));
    if (lock.exists()) lock.remove();
  } catch (...) {
  }
}

void HXWorker::restartMongo() {
  Poco::LogStream log(syncLogger());
  stopMongo(baseDirectory);
  if (serviceExists("MongoDB")) {
    if (!startService("MongoDB")) {
      log.trace() << "Failed to Start MongoDB running as service, check db and log paths are "
                     "absolute"
                  << std::endl;
    }
    return;
  }
  const std::string bin = underBase({"mongodb", "bin"});
  if (!setWorkingDirectory(bin)) return;
  try {
    launchProcess(appendSeparator(bin, Poco::Path::separator()) + "mongod.exe",
                  {"--config", "mongodb.conf"});
  } catch (...) {
    log.trace() << "Failed to start MongoDB" << std::endl;
  }
  setWorkingDirectory(baseDirectory);
}

void HXWorker::restartNTFS() {
  Poco::LogStream log(syncLogger());
  if (serviceExists("hxntfs") && !startService("hxntfs")) {
    log.trace() << "Failed to Start hxntfs running as service" << std::endl;
  }
}

void HXWorker::restartOpenOffice() {
  Poco::LogStream log(syncLogger());
  unsigned long pid = 0;
  if (findProcess("soffice.bin", pid) && !endProcess(pid)) {
    log.error() << "Failed to stop soffice.bin" << std::endl;
  }
  Poco::Thread::sleep(kRestartPauseMs);
  if (serviceExists(ooServiceName)) {
    stopService(ooServiceName);
    if (!startService(ooServiceName)) {
      log.trace() << "Failed to Start Open Office running as service under the name: "
                  << ooServiceName << std::endl;
    }
    return;
  }
  log.trace() << "Failed to Start Open Office because service not found:  " << ooServiceName
              << std::endl;
}

}  // namespace Harbex
