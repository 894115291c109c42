// The user manager's activity-log operations: the logged-in profile's activity records paged and
// filtered by source or by level, and the deletion of one record or of all of them.
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/data/activity_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

}  // namespace

// The handlers start with the profile check and stop when it refuses. The two list handlers differ
// in the name of their filter field and in the query they run; both pass these to
// answerActivityList, which reads the fields, runs the query and sends the document. The deletions
// turn the activity manager's success flag into a result of 1 or 0.
void UserManager::answerActivityList(const Request& request, const std::string& filterField,
                                     const ActivityList& list) {
  std::string answer;
  try {
    auto form = getRequestForm(request, false);
    // A missing field throws with its name as the message. The fields are read in the order start,
    // num, filter, so the log names the first one missing.
    const int start = Util::leadingInteger(form->get("start"));
    const int num = Util::leadingInteger(form->get("num"));
    const int filter = Util::leadingInteger(form->get(filterField));
    answer = list(filter, start, num);
  } catch (const Poco::NotFoundException& e) {
    Poco::Logger::get("UserManager").error("Exception " + e.message());
    answer = "<activities></activities>";
  }
  sendResponse(request, answer);
}

void UserManager::onGetActivity(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetActivity")) return;
  // The filter comes first, then start and num; as all three are int, a swapped order would still
  // compile.
  answerActivityList(request, "source", [this](int source, int start, int num) {
    return activityManager->activityCollectionGetXML(source, start, num);
  });
}

void UserManager::onGetActivityByLevel(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetActivityByLevel")) return;
  answerActivityList(request, "level", [this](int level, int start, int num) {
    return activityManager->activityCollectionGetXMLByLevel(level, start, num);
  });
}

void UserManager::onDeleteActivity(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onDeleteActivity")) return;
  auto form = getRequestForm(request, false);
  const std::string itemId = form->has("itemid") ? form->get("itemid") : "";
  // An empty or missing itemid stops here and does not reach the store. The leading integer
  // counts, so "2x" deletes record 2.
  const bool deleted = !itemId.empty() && activityManager->activityDelete(Util::leadingInteger(itemId));
  sendResponse(request, Util::HTTP::getXMLResult("deleteactivity", deleted ? 1 : 0, ""));
}

void UserManager::onDeleteAllActivity(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onDeleteAllActivity")) return;
  const bool deleted = activityManager->activityDeleteAll();
  sendResponse(request, Util::HTTP::getXMLResult("deleteallactivity", deleted ? 1 : 0, ""));
}

}  // namespace Nelvor::System
