// private/app_runner.h: the entry object of the platform library, driven by an outside host.
//
// The host makes one runner, says whether the process runs as a service, calls init with its
// configuration (the fields "AppRoot" and "HttpPort" are read), start, and later stop:
//
//   Nelvor::Misc::AppRunner runner;
//   runner.runningAsService(false);
//   runner.init(false, config);   // the working folder becomes the program's folder
//   runner.start();               // returns once the thread "AppStarter" runs
//   runner.waitForAppStart();
//   ... poll shutdownRequested() and restartRequested(), drain the alert queues ...
//   runner.stop();
//
// The start-up sequence runs on the thread "AppStarter": the application root, the settings
// files, the log "nelvor.log", the ini database, the application mutex and the single-instance
// guard named after the HTTP port, the translations, the built-in services, the user manager,
// the system plug-ins "core.dll", "domain.dll" and "relay.dll", the start-up event and the
// automatic log-in. A failure shows the error box (not for a service), requests the end of the
// application and leaves startupDone() false (true after a failed "core.dll", whose services
// were started and must be stopped). stop() takes everything down again on the caller's thread,
// in a fixed order, and shuts the logging down last.
//
// The remaining members forward to the process-wide objects (versions, the home page, the next
// alert or notification to show, network and profile switches).
//
// Thread-safety: run executes on "AppStarter", every other member on the host's thread. The
// flags are atomics: the start-up thread writes them and the host reads them at any time.
// stop() may come while the start-up still runs: it first waits for the thread to end.
#pragma once

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/data/network_manager.h"
#include "platform/data/variant.h"

namespace hx::os {
class ErrorBox;
class NamedMutex;
class NamedMutexes;
}  // namespace hx::os

namespace Nelvor::Misc {

class SettingsRow;

class AppRunner : public Poco::Runnable {
 public:
  // The system's named mutexes and error box.
  AppRunner();
  // The given ones (tests pass fakes); both must outlive the runner.
  AppRunner(hx::os::NamedMutexes& mutexes, hx::os::ErrorBox& errorBox);
  AppRunner(const AppRunner&) = delete;
  AppRunner& operator=(const AppRunner&) = delete;
  // Stops a started runner, then releases the two named mutexes.
  ~AppRunner() override;

  // Keeps the flag and the configuration and makes the program's folder the working folder,
  // where the platform's files are looked for. Call before start.
  void init(bool logToConsole, const Data::VariantRow& config);
  // Starts the start-up sequence on "AppStarter" and returns once that thread runs; a second
  // call does nothing.
  void start();
  // The start-up sequence.
  void run() override;
  // Waits until the start-up sequence ended, either way (returns once per start-up). A start-up
  // that failed has asked for the shutdown by then.
  void waitForAppStart();
  bool startupDone() const { return startupDone_.load(); }
  bool started() const { return started_.load(); }
  // Takes everything down when started; nothing otherwise.
  void stop();
  bool needsRestart() const { return needsRestart_.load(); }
  // Launches "launcher.exe" of the program's folder, which restarts the application.
  void restart();
  bool restartRequested() const;
  bool shutdownRequested() const;
  void runningAsService(bool value);
  bool runningAsService() const;

  static std::string getAppVersion();
  static std::string getProductName();
  static std::string getAppWebsite();
  // Empty until the start-up built it; read it once waitForAppStart returned.
  const std::string& getHomePageURL() const { return homePageURL_; }
  // "pelmoraplus" or "pelmora" when a plug-in of that name is loaded while a profile is logged
  // in, else "none".
  std::string getShareApp();
  // The oldest item of the alert (notification) queue, its third text made a URL under the home
  // page; false, arguments untouched, when the queue is empty.
  bool getNextAlertItem(std::string& key, std::string& second, std::string& third);
  bool getNextNotificationItem(std::string& key, std::string& second, std::string& third);
  // Posts the event "HOTKEY_EVENT" with the key in section "SYSTEM".
  void generateHotKeyEvent(const std::string& hotKey);
  // True exactly once on a fresh ini database.
  bool firstTimeRun();
  // True while no profile is logged in.
  bool isIdle();
  void logout();

  bool needsUserAttention();
  bool showNotifications();
  void showNotifications(bool value);
  bool showUIOnLaunch();
  void showUIOnLaunch(bool value);
  bool startOnBoot();
  void startOnBoot(bool value);

  Defs::HTTPAccessLevel HTTPAccess();
  void HTTPAccess(Defs::HTTPAccessLevel level);
  void enableNetwork(bool enable);
  bool isNetworkEnabled();
  bool isNetworkOnline();
  unsigned int networkSpeedLimit();
  void networkSpeedLimit(unsigned int limit);

  // The language for a locale name in the "fr-CA" form: "chinese-simplified",
  // "chinese-traditional", "spanish", "dutch", "italian", "french", "german", "korean", or
  // "english" for every other locale and for none.
  static std::string languageForLocale(const std::string& locale);
  // The lines of the build-configuration banner, in order.
  static std::vector<std::string> configurationBanner();
  // The log lines of a settings row, one per setting; settings that hold secrets show their
  // name with the value masked.
  static std::vector<std::string> settingsLines(const SettingsRow& settings);

 private:
  // The start-up sequence proper; false when it failed (onError has run).
  bool startUp();
  bool loadSystemPlugin(const std::string& file);
  void unloadSystemPlugin(const std::string& file);
  void onError(bool coreFailure);
  bool setupLogging(std::string& logFolder, bool async, const std::string& purgeAge,
                    const std::string& purgeCount);
  void setLanguage();
  void shutdown();
  // Ends a start-up sequence: sets the run-finished flag and the start-up-finished event.
  void finishRun();
  void setHomePageURL(const std::string& url);
  bool nextQueueItem(bool alerts, std::string& key, std::string& second, std::string& third);

  hx::os::NamedMutexes& mutexes_;
  hx::os::ErrorBox& errorBox_;
  Poco::Thread thread_{"AppStarter"};
  std::atomic<bool> startupDone_{false};
  std::atomic<bool> needsRestart_{false};
  std::atomic<bool> started_{false};
  bool logToConsole_ = false;
  Poco::Event running_{Poco::Event::EVENT_AUTORESET};
  Poco::Event startupFinished_{Poco::Event::EVENT_AUTORESET};
  std::atomic<bool> runFinished_{false};
  std::string appRoot_;
  Data::VariantRow config_;
  std::mutex homePageMutex_;  // the start-up writes the URL while the host may drain the queues
  std::string homePageURL_;
  std::string exeFolder_;
  std::shared_ptr<hx::os::NamedMutex> portMutex_;
  std::shared_ptr<hx::os::NamedMutex> appMutex_;
};

}  // namespace Nelvor::Misc
