// data/activity_manager.h: the profile's activity log, for the user manager and plug-ins.
//
// Each operation answers its empty result (false, "") when no profile is logged in.
// Stateless; any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/data/activity.h"

namespace Nelvor::Data {

class ActivityManager {
 public:
  ActivityManager() = default;
  ~ActivityManager() = default;
  ActivityManager& operator=(const ActivityManager&) { return *this; }

  bool activityAdd(const std::shared_ptr<Activity>& activity);
  bool activityCollectionGet(std::vector<std::shared_ptr<Activity>>& activities);
  std::string activityCollectionGetXML(int source, int start, int limit);
  std::string activityCollectionGetXMLByLevel(int level, int start, int limit);
  bool activityDelete(int itemId);
  bool activityDeleteAll();
};

}  // namespace Nelvor::Data
