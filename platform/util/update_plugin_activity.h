// util/update_plugin_activity.h: the update of all plug-ins, run in the background.
//
// The user manager makes one over its update manager, starts its activity on POCO's default
// thread pool and asks whether it still runs. A run updates every plug-in (the update manager
// records in its flags what it found), logs what escapes the update, and then pauses ten seconds
// before it ends; it does not look at a stop request, which therefore takes effect when the run
// returns.
//
// Thread-safety: the activity's start, stop, isRunning and wait may be called from any thread.
#pragma once

#include <Poco/Activity.h>

#include <chrono>
#include <functional>

namespace Nelvor::Patch {
class UpdateManager;
}

namespace Nelvor::Util {

class UpdatePluginActivity {
 public:
  // How the run pauses after the update; tests pass their own.
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // The update a run carries out.
  using Update = std::function<void()>;

  // Runs `updateAllPlugins` of the update manager (not owned; it outlives this object).
  explicit UpdatePluginActivity(Patch::UpdateManager* updateManager, Pause pause = {});
  // Runs the given update instead.
  UpdatePluginActivity(Update update, Pause pause);
  // Stops the activity and waits until a running body has returned.
  ~UpdatePluginActivity();
  UpdatePluginActivity(const UpdatePluginActivity&) = delete;
  UpdatePluginActivity& operator=(const UpdatePluginActivity&) = delete;

  Poco::Activity<UpdatePluginActivity>& activity() { return activity_; }

 private:
  void doActivity();

  Update update_;
  Pause pause_;
  Poco::Activity<UpdatePluginActivity> activity_;
};

}  // namespace Nelvor::Util
