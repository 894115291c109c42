// The user manager's news refresh and activity log entry.
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>

#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/config_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/user_manager.h"
#include "platform/util/clock.h"
#include "platform/util/http_client.h"

namespace Nelvor::System {

namespace {

// The news is fetched again once this many whole hours have passed since the last fetch.
constexpr int kNewsRefreshHours = 120;

// Whether the sortable UTC time `text` lies fewer than the refresh hours before `now`; a text
// that is no such time does not.
bool fetchedRecently(const std::string& text, const Poco::Timestamp& now) {
  Poco::DateTime last;
  int tzd = 0;
  if (!Poco::DateTimeParser::tryParse(Data::Activity::kDateFormat, text, last, tzd)) return false;
  const Poco::Timespan age = now - last.timestamp();
  return age.totalHours() < kNewsRefreshHours;
}

}  // namespace

bool UserManager::updateRSSNews() {
  Poco::Logger& logger = Poco::Logger::get("UserManager");
  Poco::LogStream log(logger, Poco::Message::PRIO_INFORMATION);

  const std::string url = Nelvor::Settings()->getSetting("RSSURL").getString();
  if (url.empty()) {
    log.warning() << "Nelvor RSS News URL Missing. Skipping Nelvor News Update!" << std::endl;
    return true;
  }
  const Poco::Timestamp now = clock->now();
  const std::string lastCheck = configManager->getConfigValue("PROFILE", "LastRSSCheck", "");
  if (!lastCheck.empty() && fetchedRecently(lastCheck, now)) {
    log.trace() << "Nelvor RSS News recently updated. Skipping!" << std::endl;
    return true;
  }

  log.information() << "Updating Nelvor RSS News" << std::endl;
  std::string body = "<rss></rss>";
  try {
    Util::HTTPClient::Options options;
    options.profiles = profileManager.get();
    body = Util::HTTPClient::get(url, options).body;
  } catch (const Poco::Exception& e) {
    Poco::Logger::root().error("Failed to get Nelvor RSS News" + e.message());
    return false;
  }

  log.information() << "Nelvor RSS News Updated Successfully" << std::endl;
  configManager->setConfigValue("PROFILE", "LastRSSCheck",
                                Poco::DateTimeFormatter::format(now, Data::Activity::kDateFormat));
  if (configManager->getConfigValue("PROFILE", "RSSNews", "") != body) {
    configManager->setConfigValue("PROFILE", "RSSNews", body);
    configManager->setConfigValue("PROFILE", "RSSNewsUpdated", "1");
  }
  return true;
}

void UserManager::addActivity(int level, int source, const std::string& text) {
  auto activity = std::make_shared<Data::Activity>(
      static_cast<Data::Activity::Level>(level), static_cast<Data::Activity::Source>(source), text);
  if (activityManager) activityManager->activityAdd(activity);
}

}  // namespace Nelvor::System
