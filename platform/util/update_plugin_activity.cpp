// util/update_plugin_activity.cpp
#include "platform/util/update_plugin_activity.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Thread.h>

#include "platform/data/exception.h"
#include "platform/patch/update_manager.h"

namespace Nelvor::Util {

namespace {

constexpr std::chrono::milliseconds kPauseAfterUpdate{10000};

void sleepFor(std::chrono::milliseconds span) {
  Poco::Thread::sleep(static_cast<long>(span.count()));
}

}  // namespace

UpdatePluginActivity::UpdatePluginActivity(Patch::UpdateManager* updateManager, Pause pause)
    : UpdatePluginActivity(Update([updateManager] { updateManager->updateAllPlugins(); }),
                           std::move(pause)) {}

UpdatePluginActivity::UpdatePluginActivity(Update update, Pause pause)
    : update_(std::move(update)),
      pause_(pause ? std::move(pause) : Pause(sleepFor)),
      activity_(this, &UpdatePluginActivity::doActivity) {}

UpdatePluginActivity::~UpdatePluginActivity() {
  activity_.stop();
  activity_.wait();
}

void UpdatePluginActivity::doActivity() {
  Poco::Logger& log = Poco::Logger::get("UpdatePluginActivity");
  static const std::string kWhere = "Nelvor::Util::UpdatePluginActivity::doActivity";
  log.trace("UpdatePluginActivity Activity Starting....");
  try {
    update_();
  } catch (const Poco::Exception& e) {
    log.error(kWhere + "Exception caught : " + e.message());
  } catch (const Nelvor::Exception& e) {
    log.error(kWhere + "Exception caught : " + e.message());
  } catch (...) {
    log.error(kWhere + "Unknown Exception caught : ");
  }
  log.trace("UpdatePluginActivity Activity Stopping sleeping 10 secs....");
  pause_(kPauseAfterUpdate);
}

}  // namespace Nelvor::Util
