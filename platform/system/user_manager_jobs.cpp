// The user manager's job operations: start a media job, stop a job, report the job list, and
// the jobs' own report that one has finished.
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>

#include <exception>
#include <string>

#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/job_manager.h"
#include "platform/util/message_util.h"
#include "platform/util/po_manager.h"

namespace Nelvor::System {

namespace {

// The finished jobs are cleared this long after a job reports its end.
constexpr std::uint64_t kJobCompleteDelay = 10'000;

void logCaught(const std::string& service, const std::string& handler, const std::string& error) {
  Poco::Logger::get("UserManager").error(service + ":" + handler + ": Caught [" + error + "]");
}

}  // namespace

// "startjob" and "stopjob": reads the one form field `field` and, when it is not empty, hands it
// to `act`. A missing field is logged and answered with result 0 and `missing`; any other error
// on the way (a job that cannot be made or started) is logged the same way and answered with
// result 0, so that every request is answered.
void UserManager::answerJobRequest(const Request& request, const std::string& type,
                                   const std::string& handler, const std::string& field,
                                   const std::string& missing,
                                   const std::function<void(const std::string&)>& act) {
  if (refuseUnauthenticated(request, handler)) return;
  std::string answer = Util::HTTP::getXMLResult(type, 1, "");
  try {
    const std::string value = getRequestForm(request, false)->get(field);
    if (!value.empty()) act(value);
  } catch (const Poco::NotFoundException& e) {
    logCaught(serviceName, handler, e.displayText());
    answer = Util::HTTP::getXMLResult(type, 0, Nelvor::PoManager()->getTranslation(missing));
  } catch (const Poco::Exception& e) {
    logCaught(serviceName, handler, e.displayText());
    answer = Util::HTTP::getXMLResult(type, 0, "");
  } catch (const std::exception& e) {
    logCaught(serviceName, handler, e.what());
    answer = Util::HTTP::getXMLResult(type, 0, "");
  }
  sendResponse(request, answer);
}

void UserManager::onStartJob(const void*, Request& request) {
  answerJobRequest(request, "startjob", "Nelvor::System::UserManager::onStartJob", "path",
                   "folder required!",
                   [this](const std::string& path) { jobManager->startMediaProcessJob(path); });
}

void UserManager::onStopJob(const void*, Request& request) {
  answerJobRequest(request, "stopjob", "Nelvor::System::UserManager::onStopJob", "id",
                   "id required!", [this](const std::string& id) { jobManager->stopJob(id); });
}

void UserManager::onJobStatus(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onJobStatus")) return;
  sendResponse(request, jobManager->getJobList());
}

void UserManager::onJobComplete(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onJobComplete")) return;
  auto timer = Util::MessageUtil::createNewTimerStartMessage(serviceName, "DEFERJOBCOMPLETE",
                                                             kJobCompleteDelay, 1);
  dispatcher->postMessage(timer);
}

}  // namespace Nelvor::System
