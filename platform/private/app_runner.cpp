#include "platform/private/app_runner.h"

#include <Poco/AsyncChannel.h>
#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Environment.h>
#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Random.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/ThreadPool.h>

#include <fstream>
#include <sstream>

#include "os/message_box.h"
#include "os/named_mutex.h"
#include "os/system_info.h"
#include "pkg/compat/compat.h"
#include "platform/data/message.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/patch/system_patcher.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/private/error_handler.h"
#include "platform/system/alert_queue.h"
#include "platform/system/dispatcher.h"
#include "platform/system/event_notifier_service.h"
#include "platform/system/sync_proxy_service.h"
#include "platform/system/timer_service.h"
#include "platform/system/user_manager.h"
#include "platform/util/error_log.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"
#include "platform/util/system_folders.h"

namespace Nelvor::Misc {

namespace {

constexpr const char* kAppVersion = "15.90.0.36862";
constexpr const char* kProductName = "Nelvor";
constexpr const char* kCompanyName = "Ambrask";
constexpr const char* kAppWebsite = "https://www.nelvor.net";
constexpr const char* kSyncUpdateURL = "https://patch.nelvor.net/sync/update.xml";
constexpr const char* kApplicationMutex = "NelvorApplicationMutex";
constexpr const char* kStarting = "***********STARTING*****NELVOR**********";

Poco::Logger& root() { return Poco::Logger::root(); }

// A setting's text: a text field as it stands, any other field in its text form.
std::string textSetting(const std::string& name) {
  Data::VariantField field = Nelvor::Settings()->getSetting(name);
  if (const auto* text = std::get_if<std::string>(&field.getImpl())) return *text;
  std::ostringstream os;
  field.toString(os);
  return os.str();
}

int intSetting(const std::string& name) {
  Data::VariantField field = Nelvor::Settings()->getSetting(name);
  if (const auto* value = std::get_if<int>(&field.getImpl())) return *value;
  return std::stoi(textSetting(name));
}

bool boolSetting(const std::string& name) {
  Data::VariantField field = Nelvor::Settings()->getSetting(name);
  if (const auto* value = std::get_if<bool>(&field.getImpl())) return *value;
  const std::string text = Poco::toLower(textSetting(name));
  return text == "true" || text == "1" || text == "yes";
}

// A text field of the row, empty when it is absent or not a text.
std::string textField(const Data::VariantRow& row, const std::string& name) {
  const Data::VariantField* field = row.find(name);
  if (!field) return "";
  const auto* text = std::get_if<std::string>(&field->getImpl());
  return text ? *text : "";
}

// The one handler installed as POCO's; it keeps no state.
ErrorHandler& processErrorHandler() {
  static ErrorHandler handler;
  return handler;
}

// The folder exists, created with its parents when missing.
bool ensureFolder(const std::string& windowsPath) {
  try {
    Poco::File folder(Util::nativePath(windowsPath));
    if (!folder.exists()) folder.createDirectories();
    return folder.exists() && folder.isDirectory();
  } catch (const Poco::Exception&) {
    return false;
  }
}

// The root logger, and every logger made before it, writes to `channel` at every level; loggers
// made later take the root's channel and level.
void useLogChannel(const Poco::Channel::Ptr& channel) {
  root().setChannel(channel);
  Poco::Logger::setChannel("", channel);
  root().setLevel(Poco::Message::PRIO_TRACE);
  Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
}

void setLogLevel(int level) {
  root().setLevel(level);
  Poco::Logger::setLevel("", level);
}

Data::ProfileManager* profiles() { return Nelvor::UserManager()->getProfileManager(); }
Data::NetworkManager* network() { return Nelvor::UserManager()->getNetworkManager(); }

}  // namespace

AppRunner::AppRunner() : AppRunner(hx::os::DefaultNamedMutexes(), hx::os::DefaultErrorBox()) {}

AppRunner::AppRunner(hx::os::NamedMutexes& mutexes, hx::os::ErrorBox& errorBox)
    : mutexes_(mutexes), errorBox_(errorBox) {}

AppRunner::~AppRunner() {
  if (started_.load()) {
    shutdown();
    started_.store(false);
  }
  portMutex_.reset();
  appMutex_.reset();
}

void AppRunner::init(bool logToConsole, const Data::VariantRow& config) {
  logToConsole_ = logToConsole;
  config_ = config;
  exeFolder_ = Util::setWorkingDirectoryToExePath();
}

void AppRunner::start() {
  if (started_.load()) return;
  thread_.start(*this);
  running_.wait();
  started_.store(true);
}

void AppRunner::run() {
  running_.set();
  try {
    startUp();
    return;
  } catch (const Poco::Exception& e) {
    Poco::ErrorHandler::handle(e);
  } catch (const std::exception& e) {
    Poco::ErrorHandler::handle(e);
  } catch (...) {
    Poco::ErrorHandler::handle();
  }
  // Nothing may keep the host waiting for a start-up that has ended: it ends as a failed one.
  onError(false);
}

bool AppRunner::startUp() {
  // Exceptions of library threads, critical errors, HTTP streams.
  Poco::ErrorHandler::set(&processErrorHandler());
  Util::systemInfo().SuppressCriticalErrorDialogs();
  Poco::Net::HTTPStreamFactory::registerFactory();

  // The application root.
  std::string folder = textField(config_, "AppRoot");
  if (folder.empty()) {
    Data::VariantRow local;
    if (local.read(std::string("localconfig.xml"))) folder = textField(local, "AppRoot");
  }
  if (folder.empty()) folder = "HOME";
  if (folder == "HOME") {
    if (Nelvor::RunningAsService()) {
      folder = "data";
    } else {
      hx::Result<std::string> appData = Util::systemInfo().ApplicationDataFolder();
      folder =
          Util::joinWindowsPath(Util::joinWindowsPath(appData ? *appData : "", "Nelvor"), "data");
    }
  }

  // config.xml; the root as the settings give it.
  Nelvor::Settings()->getConfig()->init(folder);
  appRoot_ = textSetting("AppRoot");
  if (!ensureFolder(appRoot_)) {
    onError(false);
    return false;
  }

  // configex.xml.
  int port = -1;
  if (const Data::VariantField* field = config_.find("HttpPort")) {
    if (const auto* value = std::get_if<int>(&field->getImpl())) port = *value;
  }
  Nelvor::Settings()->getConfigEx()->init(appRoot_, -1, port);

  // The log.
  std::string logFolder;
  if (!setupLogging(logFolder, boolSetting("LogAsync"), textSetting("KeepLog"),
                    textSetting("PurgeCount"))) {
    onError(false);
    return false;
  }

  // Where and what we run on.
  root().information("Nelvor Working Directory: " + exeFolder_);
  root().information("Running on OS : " + Poco::Environment::osName());
  root().information("Running on OS Version : " + Poco::Environment::osVersion());
  root().information("Running on OS Arch : " + Poco::Environment::osArchitecture());
  root().information(std::string("Running System Version : ") + kAppVersion);
  root().information(std::string("Running Message Version : ") + Data::Message::kVersion);
  root().information(std::string("Built on : ") + __DATE__ + " " + __TIME__);
  root().information("Using AppRoot : " + appRoot_);
  root().information("Host Name : " + Poco::Environment::nodeName());

  // The peer domain: one of domainlist.xml, picked at random.
  std::string domain;
  Data::VariantRow domains;
  if (domains.read(std::string("domainlist.xml")) && !domains.entries().empty()) {
    Poco::Random random;
    random.seed();
    auto it = domains.entries().begin();
    std::advance(it, random.next() % domains.entries().size());
    Data::VariantField field = it->second;
    domain = field.getString();
  }
  root().information("Using PeerDomain : " + domain);
  if (domain.empty()) {
    root().error("Invalid PeerDomain. Aborting!" + domain);
    onError(false);
    return false;
  }

  // The settings.
  root().information("Using PluginListURL : " + textSetting("PluginListURL"));
  for (const std::string& line : settingsLines(*Nelvor::Settings()->getConfig()))
    root().information(line);
  for (const std::string& line : settingsLines(*Nelvor::Settings()->getConfigEx()))
    root().information(line);
  Nelvor::Settings()->getMisc()->init(appRoot_, domain);
  for (const std::string& line : settingsLines(*Nelvor::Settings()->getMisc()))
    root().information(line);

  // The build's options.
  for (const std::string& line : configurationBanner()) root().information(line);

  // ini.db.
  IniConfigManager* ini = Nelvor::Settings()->getIniConfigManager().get();
  ini->init();

  // The log level goes back to "information" once.
  if (ini->getConfigValue("NELVOR", "TRACELEVEL_CHANGED", "0") == "0") {
    Nelvor::Settings()->getConfigEx()->setValue("LogLevel", Data::VariantField("information"));
    Nelvor::Settings()->getConfigEx()->save();
    ini->setConfigValue("NELVOR", "TRACELEVEL_CHANGED", "1");
  }

  // The log level; a stored text that names no level gives "information".
  int level = Poco::Message::PRIO_INFORMATION;
  try {
    level = Poco::Logger::parseLevel(textSetting("LogLevel"));
  } catch (const Poco::Exception&) {
    root().warning("Unknown LogLevel, using information: " + textSetting("LogLevel"));
  }
  setLogLevel(level);

  Util::ErrorUtil::cleanErrorLogs();

  // Other programs can see that the application runs.
  if (auto mutex = mutexes_.Create(kApplicationMutex)) {
    appMutex_ = std::move(*mutex);
  } else {
    root().error(std::string("Unable to create ") + kApplicationMutex + ": " +
                 mutex.error().what());
  }

  // The home page.
  const std::string httpPort = std::to_string(intSetting("HttpPort"));
  if (profiles()->isHTTPS()) {
    setHomePageURL("https://127.0.0.1:" + httpPort);
    root().information("    SSL ENABLED");
  } else {
    setHomePageURL("http://127.0.0.1:" + httpPort);
  }

  root().information("Win32 OEM CP: " + Util::systemInfo().OemCodePage() +
                     " ACP: " + Util::systemInfo().AnsiCodePage());

  // One application per HTTP port.
  const std::string guardName = std::string(kProductName) + "-http-" + httpPort;
  bool locked = false;
  if (auto mutex = mutexes_.Create(guardName)) {
    portMutex_ = std::move(*mutex);
    hx::Result<bool> taken = portMutex_->TryLock();
    locked = taken && *taken;
  }
  if (!locked) {
    Util::launchDefaultBrowser(homePageURL_);
    root().error("Unable to lock name, check if another process is already running" + guardName);
    onError(false);
    return false;
  }

  Poco::ThreadPool::defaultPool().addCapacity(20);

  (void)Nelvor::UserManager()->init(exeFolder_);

  // Translations.
  if (!Nelvor::PoManager()->addMasterPoVfs("translations.zip", "core")) {
    root().error("Failed to load Master translations PO Directory");
  }
  setLanguage();

  // The built-in services.
  System::MessageDispatcher* dispatcher = Nelvor::Dispatcher();
  (void)Nelvor::SyncProxyService()->startup(dispatcher);
  (void)Nelvor::TimerService()->startup(dispatcher);
  (void)Nelvor::EventNotifierService()->startup(dispatcher);
  (void)Nelvor::UserManager()->startup(dispatcher);

  // The system plug-ins.
  if (!loadSystemPlugin("core.dll")) {
    root().error("Unable to load Nelvor Core. Exiting Nelvor");
    onError(true);
    return false;
  }
  if (!loadSystemPlugin("domain.dll")) root().trace("Continuing without Domain Plugin..");
  if (!loadSystemPlugin("relay.dll")) root().trace("Continuing without Relay Plugin..");

  auto startupEvent = Util::MessageUtil::createNewEventMessage("BOOT_APP_STARTUP_EVENT");
  Nelvor::Dispatcher()->postMessage(startupEvent);
  Nelvor::UserManager()->onAppStarted();

  // The remembered profile logs in.
  Poco::Thread::sleep(500);
  if (!profiles()->loginProfile(appRoot_)) {
    Poco::Logger::get("AppStarter").error("Unable to Login with Profile Credentials!");
  }

  startupDone_.store(true);
  finishRun();
  return true;
}

void AppRunner::setHomePageURL(const std::string& url) {
  std::lock_guard lock(homePageMutex_);
  homePageURL_ = url;
}

void AppRunner::finishRun() {
  runFinished_.store(true);
  startupFinished_.set();
}

void AppRunner::setLanguage() {
  const std::string locale = Util::systemInfo().DefaultLocaleName();
  root().information("Locale : " + locale);
  const std::string derived = languageForLocale(locale);
  root().information("Default Language : " + derived);
  std::string language =
      Nelvor::Settings()->getIniConfigManager()->getConfigValue("Settings", "Language", "");
  if (language.empty()) language = derived;
  root().trace("Setting language to " + language);
  Nelvor::PoManager()->setLanguage(language);
}

std::string AppRunner::languageForLocale(const std::string& locale) {
  if (locale == "zh-CN" || locale == "zh-SG") return "chinese-simplified";
  if (locale == "zh-HK" || locale == "zh-TW") return "chinese-traditional";
  Poco::StringTokenizer parts(locale, "-", Poco::StringTokenizer::TOK_TRIM);
  if (parts.count() != 2) return "english";
  static const std::pair<const char*, const char*> kLanguages[] = {
      {"es", "spanish"}, {"nl", "dutch"},  {"it", "italian"},
      {"fr", "french"},  {"de", "german"}, {"ko", "korean"}};
  for (const auto& [code, language] : kLanguages) {
    if (parts[0] == code) return language;
  }
  return "english";
}

std::vector<std::string> AppRunner::configurationBanner() {
  const std::string rule(33, '-');
  auto text = [](const std::string& value) { return "\"" + value + "\""; };
  std::vector<std::pair<std::string, std::string>> options = {
      {"DEFAULT_CHECK_UPDATE_INTERVAL", "30 * 24"},
      {"DEFAULT_WEBUI_LANGUAGE", text("english")},
      {"DEFAULT_KEEP_LOG", text("1 days")},
      {"DEFAULT_EXPLORER_BIT_RATE", text("0")},
      {"DEFAULT_ALLOW_REMOTE_ADMIN", "false"},
      {"NELVOR_USE_OEM_TAG", text("")},
      {"NELVOR_MIN_PASSWORD_STRENGTH", "8"},
      {"NELVOR_USE_PRODUCT_NAME", text(kProductName)},
      {"NELVOR_USE_PRODUCT_WEBSITE", text(kAppWebsite)},
      {"NELVOR_USE_COMPANY_NAME", text(kCompanyName)},
      {"DS_UPDATE_INTERVAL", "6 * 60"},
      {"USE_FASTJPEG_IMAGE_RESIZE", "1"},
      {"NELVOR_HAS_INT64", ""},
      {"NELVOR_SYNCSTOREDATA_NAME", text("NelvorSyncData")},
      {"NELVOR_SYNCUSERDATA_NAME", text("NelvorSync")},
      {"NELVOR_SYNC_UPDATE_URL", text(kSyncUpdateURL)},
      {"NELVOR_WIN32_NAMED_MUTEX", text(kApplicationMutex)},
      {"NELVOR_APPROOT_DIRECTORY_NAME", text("nelvor")},
      {"NELVOR_PELMORA_CUSTOM_ADDITIONAL_FOOTER", text("")},
      {"NELVOR_DEVICE_NAME", text("COMPUTER") + ";"},
      {"NELVOR_NO_HINT_REMOTE", "1"},
      {"NELVOR_SHOW_DESKTOP_AS_ROOTS", "1"},
  };
  static const char* const kUndefined[] = {"NELVOR_SHOW_MACID_IN_LOG",
                                           "NELVOR_NO_PROCESS_FILE_LOCK",
                                           "NELVOR_SUICIDE_ON_SHUTDOWN",
                                           "NELVOR_NO_ATOMIC_INCREMENT",
                                           "NELVOR_HTTP_ACCESS_ALL",
                                           "NELVOR_SET_MOUNTEDDRIVEPATH_USERDATA",
                                           "NELVOR_MOUNTEDPATH_USERDATA",
                                           "NELVOR_SAVE_PASSWORD",
                                           "NELVOR_CHECK_FREESPACE_BEFORE_UPDATE",
                                           "NELVOR_ALLOW_REMOTEADMIN_NO_PROFILE",
                                           "NELVOR_ALLOW_REMOTEADMIN_DEFAULT",
                                           "NELVOR_SHOW_MOUNTED_USBDRIVES_AS_ROOTS",
                                           "NELVOR_CUSTOM_MHTONS",
                                           "NELVOR_LOW_POWER_CPU",
                                           "NELVOR_SINGLE_TRANSCODING_PROCESS",
                                           "NELVOR_REQUIRE_PLUGADMIN_PWDCHANGE",
                                           "NELVOR_READ_DISKUSAGE_PERIODIC",
                                           "NELVOR_EMBEDDED_DEVICE",
                                           "NELVOR_LOAD_ADMINPLUGIN",
                                           "NELVOR_ALLOW_GUEST_PROFILE_ACCESS",
                                           "NELVOR_ENABLE_OPENID_LOGIN",
                                           "NELVOR_USE_UNIVERSAL_FILE_MONITOR",
                                           "NELVOR_ENABLE_SINGLE_CACHE_DB",
                                           "NELVOR_USE_CUSTOM_NETWORK_NAME",
                                           "NELVOR_ALLOW_NEWACCOUNT_RECOVERY",
                                           "NELVOR_SET_CUSTOM_FILE_PERMISSIONS",
                                           "NELVOR_CUSTOM_FILE_PERMISSIONS_USER",
                                           "NELVOR_CUSTOM_FILE_PERMISSIONS_GROUP",
                                           "NELVOR_NO_LOCAL_ROOTS",
                                           "NELVOR_DISABLE_RELAY_IF_INACTIVE",
                                           "NELVOR_USE_RELAY_INACTIVEHOURS",
                                           "NELVOR_DISALLOW_GUEST_MANAGEMENT",
                                           "NELVOR_EXTERNAL_GUEST_ACCOUNTS",
                                           "NELVOR_GENERATE_ROOT_LIST_XML",
                                           "NELVOR_EXTERNAL_SHARES_OEM1",
                                           "NELVOR_EXTRA_PATH_FILTER",
                                           "NELVOR_STARTUP_INIT_OEM1",
                                           "NELVOR_NO_WSTRING",
                                           "NELVOR_NO_MP3_TRANSCODING",
                                           "NELVOR_NO_INOTIFY",
                                           "NELVOR_NO_SIGNAL_HANDLER",
                                           "NELVOR_ALLOW_LOGIN_WITH_OEMTOKEN",
                                           "NELVOR_ALLOW_GUESTMANAGEMENT_LOCAL",
                                           "NELVOR_ALLOW_CURRENTPROFILE_DELETE",
                                           "NELVOR_MONIT_HDDTEMP_PERIODIC",
                                           "NELVOR_ENABLE_MEDIAALBUMART",
                                           "NELVOR_ENABLE_MEDIAALBUMART_FLAC",
                                           "NELVOR_ENABLE_MEDIAMETADATA",
                                           "NELVOR_ENABLE_MEDIAMETADATA_DURATION",
                                           "NELVOR_ENABLE_EDITMODE_SUPPORT",
                                           "NELVOR_ENABLE_POPEN_PROCESS_SUPPORT"};
  for (const char* name : kUndefined) options.emplace_back(name, "");
  options.emplace_back("NELVOR_PREPARE_VIDEO", "1");
  for (const char* name : {"NELVOR_ENABLE_MEDIASCREENSHOT", "NELVOR_ITUNES_SYNC_PLAYLIST",
                           "NELVOR_INDEXING_ENABLED"}) {
    options.emplace_back(name, "");
  }

  std::vector<std::string> lines = {rule, "NELVOR_WIN32"};
  // An option the build leaves undefined shows its own name.
  for (const auto& [name, value] : options)
    lines.push_back(name + " = " + (value.empty() ? name : value));
  lines.push_back(rule);
  return lines;
}

std::vector<std::string> AppRunner::settingsLines(const SettingsRow& settings) {
  Data::VariantRow row = settings.row();
  std::vector<std::string> secrets;
  for (const auto& entry : row.entries()) {
    if (isSecretSetting(entry.first)) secrets.push_back(entry.first);
  }
  for (const std::string& name : secrets) row[name] = Data::VariantField(kMaskedValue);
  std::ostringstream os;
  row.toString(os);
  std::vector<std::string> lines;
  std::istringstream in(os.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool AppRunner::setupLogging(std::string& logFolder, bool async, const std::string& purgeAge,
                             const std::string& purgeCount) {
  Poco::AutoPtr<Poco::PatternFormatter> formatter(
      new Poco::PatternFormatter("%H:%M:%S:%i [%I] [%T]:%q: %t"));
  formatter->setProperty("times", "local");
  Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter));

  if (logToConsole_) {
    Poco::AutoPtr<Poco::AsyncChannel> asyncChannel(
        new Poco::AsyncChannel(new Poco::ConsoleChannel));
    formatting->setChannel(asyncChannel);
    formatting->open();
    useLogChannel(formatting);
    root().information(kStarting);
    return true;
  }

  try {
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
    file->setProperty("rotation", "2 M");
    file->setProperty("purgeAge", purgeAge);
    file->setProperty("purgeCount", purgeCount);

    const std::string folder = Util::joinWindowsPath(appRoot_, "logs");
    if (!ensureFolder(folder)) return false;
    if (!ensureFolder(Util::joinWindowsPath(folder, "errorlogs"))) return false;

    const std::string logFile = Util::nativePath(Util::joinWindowsPath(folder, "nelvor.log"));
    Poco::File existing(logFile);
    if (existing.exists()) {
      if (!existing.canWrite()) return false;
      std::fstream probe(hx::compat::Utf8Path(logFile), std::ios::in | std::ios::out);
      if (!probe) return false;
    }

    file->setProperty("path", logFile);
    if (async) {
      formatting->setChannel(new Poco::AsyncChannel(file));
    } else {
      formatting->setChannel(file);
    }
    formatting->open();
    useLogChannel(formatting);
    root().trace(kStarting);
    logFolder = folder + "\\";
    return true;
  } catch (...) {
    return false;
  }
}

bool AppRunner::loadSystemPlugin(const std::string& file) {
  if (!Poco::File(file).exists()) {
    root().trace("Failed to locate plugin: " + file);
    return false;
  }
  Plugin::PluginManager* plugins = Nelvor::PluginManager();
  std::string error;
  if (!plugins->loadPlugin(file, "", {}, error)) {
    root().error("Failed to load plugin: " + file);
    return false;
  }
  if (!plugins->initPlugin(file)) {
    root().error("Failed to init plugin: " + file);
    return false;
  }
  if (!plugins->startPlugin(file)) {
    root().error("Failed to start plugin: " + file);
    return false;
  }
  return true;
}

void AppRunner::unloadSystemPlugin(const std::string& file) {
  if (!Nelvor::PluginManager()->stopPlugin(file)) root().error("Failed to stop System plugin..");
}

void AppRunner::onError(bool coreFailure) {
  if (!Nelvor::RunningAsService()) {
    Util::PoManager* po = Nelvor::PoManager();
    const std::string text =
        po->getTranslation("Unable to start Nelvor!") + "\n" +
        po->getTranslation("- Check if Nelvor is already running in your system tray") + "\n" +
        po->getTranslation(
            "- Nelvor could have crashed, in that case stop Nelvor in the Task Manager and "
            "restart") +
        "\n" + po->getTranslation("- nelvor.log may contain more information on this error") + "\n";
    errorBox_.Show(po->getTranslation("Nelvor Start Error"), text);
  }
  needsRestart_.store(false);
  if (coreFailure) startupDone_.store(true);
  // The shutdown is asked for before the end of the start-up is announced: whoever waits for
  // that end then finds the request.
  Nelvor::RequestApplicationShutdown(true);
  finishRun();
}

void AppRunner::waitForAppStart() { startupFinished_.wait(); }

void AppRunner::stop() {
  if (!started_.load()) return;
  shutdown();
  started_.store(false);
}

void AppRunner::shutdown() {
  // A start-up still running is waited for; a finished one may still be leaving its thread.
  if (thread_.isRunning()) thread_.join();
  if (!startupDone_.load()) return;

  root().information("Shutting down Nelvor");
  Nelvor::ApplicationExiting(true);
  auto shutdownEvent = Util::MessageUtil::createNewEventMessage("BOOT_APP_SHUTDOWN_EVENT");
  Nelvor::Dispatcher()->postMessage(shutdownEvent);

  Nelvor::UserManager()->onProfileLogout();

  unloadSystemPlugin("domain.dll");
  root().trace("Domain Plugin unloaded");
  unloadSystemPlugin("relay.dll");
  root().trace("Relay Plugin unloaded");
  unloadSystemPlugin("core.dll");

  (void)Nelvor::TimerService()->shutdown();
  (void)Nelvor::EventNotifierService()->shutdown();
  (void)Nelvor::SyncProxyService()->shutdown();
  (void)Nelvor::UserManager()->shutdown();

  root().information("Shutting Deferrerd Message Dispatcher");
  Nelvor::DeferredDispatcher()->shutdownAll();
  root().information("Shutting Message Dispatcher");
  Nelvor::Dispatcher()->shutdownAll();

  root().information("Shutting down...GoodBye!");
  root().information(std::string(38, '*'));
  Poco::Logger::shutdown();
}

void AppRunner::restart() {
  Patch::SystemPatcher patcher;
  patcher.restart();
}

bool AppRunner::restartRequested() const { return Nelvor::RequestApplicationRestart(); }
bool AppRunner::shutdownRequested() const { return Nelvor::RequestApplicationShutdown(); }
void AppRunner::runningAsService(bool value) { Nelvor::RunningAsService(value); }
bool AppRunner::runningAsService() const { return Nelvor::RunningAsService(); }

std::string AppRunner::getAppVersion() { return kAppVersion; }
std::string AppRunner::getProductName() { return kProductName; }
std::string AppRunner::getAppWebsite() { return kAppWebsite; }

std::string AppRunner::getShareApp() {
  if (!profiles()->isProfileLoggedIn()) return "none";
  Plugin::PluginManager* plugins = Nelvor::PluginManager();
  if (plugins->isPluginNameLoaded("pelmoraplus")) return "pelmoraplus";
  if (plugins->isPluginNameLoaded("pelmora")) return "pelmora";
  return "none";
}

bool AppRunner::nextQueueItem(bool alerts, std::string& key, std::string& second,
                              std::string& third) {
  std::string k, s, t;
  const bool found = alerts ? Nelvor::AppAlertQueue()->getNextItem(k, s, t)
                            : Nelvor::AppNotificationQueue()->getNextItem(k, s, t);
  if (!found) return false;
  key = k;
  second = s;
  std::lock_guard lock(homePageMutex_);
  third = homePageURL_ + "/" + t;
  return true;
}

bool AppRunner::getNextAlertItem(std::string& key, std::string& second, std::string& third) {
  return nextQueueItem(true, key, second, third);
}

bool AppRunner::getNextNotificationItem(std::string& key, std::string& second, std::string& third) {
  return nextQueueItem(false, key, second, third);
}

void AppRunner::generateHotKeyEvent(const std::string& hotKey) {
  auto message = Util::MessageUtil::createNewEventMessage("HOTKEY_EVENT");
  (*message)["SYSTEM"]["HOTKEY_EVENT"] = Data::VariantField(hotKey);
  Nelvor::Dispatcher()->postMessage(message);
}

bool AppRunner::firstTimeRun() {
  IniConfigManager* ini = Nelvor::Settings()->getIniConfigManager().get();
  const std::string value = ini->getConfigValue("NELVOR", "INITCOMPLETE", "0");
  ini->setConfigValue("NELVOR", "INITCOMPLETE", "1");
  return value == "0";
}

bool AppRunner::isIdle() { return !profiles()->isProfileLoggedIn(); }
void AppRunner::logout() { profiles()->logoutProfile(); }

bool AppRunner::needsUserAttention() { return profiles()->needsUserAttention(); }
bool AppRunner::showNotifications() { return profiles()->showNotifications(); }
void AppRunner::showNotifications(bool value) { profiles()->showNotifications(value); }
bool AppRunner::showUIOnLaunch() { return profiles()->showUIOnLaunch(); }
void AppRunner::showUIOnLaunch(bool value) { profiles()->showUIOnLaunch(value); }
bool AppRunner::startOnBoot() { return profiles()->startOnBoot(); }
void AppRunner::startOnBoot(bool value) { profiles()->startOnBoot(value); }

Defs::HTTPAccessLevel AppRunner::HTTPAccess() { return network()->HTTPAccess(); }
void AppRunner::HTTPAccess(Defs::HTTPAccessLevel level) { network()->HTTPAccess(level); }
void AppRunner::enableNetwork(bool enable) { network()->networkEnable(enable); }
bool AppRunner::isNetworkEnabled() { return network()->networkEnable(); }
bool AppRunner::isNetworkOnline() { return network()->isOnline(); }
unsigned int AppRunner::networkSpeedLimit() { return network()->networkSpeedLimit(); }
void AppRunner::networkSpeedLimit(unsigned int limit) { network()->networkSpeedLimit(limit); }

}  // namespace Nelvor::Misc
