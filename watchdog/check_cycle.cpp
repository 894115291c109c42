// One pass of the watchdog over the server stack.
#include <Poco/LogStream.h>
#include <Poco/Logger.h>

#include "connector/hx_connector.h"
#include "watchdog/hx_worker.h"
#include "watchdog/process_helpers.h"

namespace Harbex {

namespace {
const char* okOrFailed(bool ok) { return ok ? "OK" : "FAILED"; }
}  // namespace

void HXWorker::checkServices() {
  Poco::LogStream log(Poco::Logger::get("Sync"));
  unsigned long pid = 0;
  bool apache = findProcess("httpd.exe", pid);
  bool mongo = findProcess("mongod.exe", pid);
  if (apache && mongo) {
    apache = false;
    mongo = false;
    auto map = std::make_shared<ConfigMap>(
        ConfigMap{{"url", serverUrl}, {"profile", ""}, {"password", ""}});
    HXConnector connector(ConnectorConfig{.configMaps = {map},
                                          .registerStreamFactories = true,
                                          .clientName = "HxWatchdog",
                                          .cookies = {}});
    connector.capTimeouts(options_.statusTimeout);
    RecordList records;
    if (connector.getServerStatus(records, false)) {
      const Record* first = records.empty() ? nullptr : records.front().get();
      auto os = first != nullptr ? first->find("OS") : Record::const_iterator();
      if (first != nullptr && os != first->end()) {
        if (os->second == "NELVOR_CLOUD") {
          apache = true;
          mongo = true;
        } else {
          log.error() << "Failed CheckURL os = " << os->second << std::endl;
        }
      } else {
        log.error() << "Failed CheckURL missing OS " << std::endl;
      }
    } else {
      log.error() << "ServerStatus CheckURL Failed " << std::endl;
    }
  }

  bool ntfs = true;
  if (serviceExists("hxntfs")) {
    if (!isServiceRunning("hxntfs")) ntfs = false;
    if (!checkNTFS()) ntfs = false;
  }

  std::string office = "N/A";
  if (!ooServiceName.empty() && serviceExists(ooServiceName) && !ooScriptPath.empty()) {
    office = checkOpenOffice() ? "OK" : "FAILED";
  }

  log.trace() << "Found Apache: " << okOrFailed(apache) << " Mongo: " << okOrFailed(mongo)
              << " NTFS: " << okOrFailed(ntfs) << " Open Office: " << office << std::endl;

  if (!mongo) {
    log.trace() << "====> Restarting Mongo" << std::endl;
    restartMongo();
  }
  if (!apache) {
    log.trace() << "====> Restarting Apache" << std::endl;
    restartApache();
  }
  if (!ntfs) {
    log.trace() << "====> Restarting NTFS" << std::endl;
    restartNTFS();
  }
  if (office == "FAILED") {
    log.trace() << "====> Restarting Open Office" << std::endl;
    restartOpenOffice();
  }
}

}  // namespace Harbex
