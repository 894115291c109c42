// Zip jobs: a folder zipped in the background ("startzip"), polled ("zipstatus"), offered for
// download ("downloadaszip") or given up ("abandonzip").
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/URI.h>

#include <cctype>
#include <cstdint>
#include <random>

#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/allowed_paths.h"
#include "platform/util/compress_folder_activity.h"
#include "platform/util/http.h"
#include "platform/util/path.h"

namespace Nelvor::System {

namespace {

constexpr const char* kStartZip = "Nelvor::System::UserManager::onStartZip";
constexpr const char* kZipStatus = "Nelvor::System::UserManager::onZipStatus";
constexpr const char* kDownloadAsZip = "Nelvor::System::UserManager::onDownloadAsZip";
constexpr const char* kAbandonZip = "Nelvor::System::UserManager::onAbandonZip";

void logCaught(const std::string& handler, const Poco::Exception& e) {
  Poco::Logger::get("UserManager")
      .error("UserManager:" + handler + ": Caught [" + e.displayText() + "]");
}

// "zip_", the ASCII letters and digits of the folder's last name (without extension) and "_"
// when there are any, the id, ".zip".
std::string offeredZipName(const std::string& folder, const std::string& id) {
  std::string last = folder.substr(folder.find_last_of("/\\") + 1);
  if (auto dot = last.rfind('.'); dot != std::string::npos) last.erase(dot);
  std::string kept;
  for (char c : last) {
    if (std::isalnum(static_cast<unsigned char>(c))) kept += c;
  }
  return "zip_" + (kept.empty() ? "" : kept + "_") + id + ".zip";
}

}  // namespace

// Random, so that no caller can reach another's job by guessing; never one in use.
std::string UserManager::newZipId() const {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> digits(100000000000000000ULL, 999999999999999999ULL);
  std::string id;
  do {
    id = std::to_string(digits(engine));
  } while (zipTasks.contains(id));
  return id;
}

// The folder must pass the same path and platform-file tests as any file the web interface
// reads: the zip can be downloaded afterwards.
void UserManager::onStartZip(const void*, Request& request) {
  if (refuseOrPassGuest(request, kStartZip)) return;
  try {
    std::string folder;
    Poco::URI::decode(getFileForm(request, FormText::Query)->get("path"), folder, false);
    if (!Util::isAllowedPath(folder, false, true) || !Util::isAllowedFile(folder)) {
      sendResponse(request, Util::HTTP::getXMLResult("startzip", 0, ""));
      return;
    }
    const std::string id = newZipId();
    auto job = std::make_shared<Util::CompressFolderActivity>(folder, "Nelvor_Zip_" + id + ".zip");
    job->activity().start();
    zipTasks.emplace(id, std::move(job));
    sendResponse(request, Util::HTTP::getXMLResult("startzip", 1, id));
  } catch (const Poco::Exception& e) {
    logCaught(kStartZip, e);
    sendResponse(request, Util::HTTP::getXMLResult("startzip", 0, "path parameter required!"));
  }
}

void UserManager::onZipStatus(const void*, Request& request) {
  if (refuseBadSource(request, kZipStatus)) return;
  std::string id;
  try {
    id = getFileForm(request, FormText::Query)->get("id");
  } catch (const Poco::Exception& e) {
    logCaught(kZipStatus, e);
    sendResponse(request, Util::HTTP::getXMLResult("zipstatus", 0, "id of the zip task required!"));
    return;
  }
  auto task = zipTasks.find(id);
  if (task == zipTasks.end()) {
    sendResponse(request, Util::HTTP::getXMLResult("zipstatus", 1, ""));
    return;
  }
  const std::string names = task->second->getMessage();
  sendResponse(request, Util::HTTP::getXMLResult(
                            "zipstatus", task->second->activity().isRunning() ? 0 : 1, names));
}

// A job that is unknown, not finished or failed is answered with result 0 (and the job's error
// text), so that the caller does not wait out its time-out.
void UserManager::onDownloadAsZip(const void*, Request& request) {
  if (refuseBadSource(request, kDownloadAsZip)) return;
  try {
    const std::string id = getFileForm(request, FormText::Query)->get("id", "");
    auto task = zipTasks.find(id);
    if (task == zipTasks.end() || !task->second->isComplete()) {
      sendResponse(request, Util::HTTP::getXMLResult("download", 0, ""));
      return;
    }
    std::shared_ptr<Util::CompressFolderActivity> job = task->second;
    if (job->getFileSize() == -1) {
      zipTasks.erase(task);
      sendResponse(request, Util::HTTP::getXMLResult("download", 0, job->errorString()));
      return;
    }
    if (!Poco::File(Util::nativePath(job->getFullPathToZip())).exists()) {
      // Abandoned after it finished: there is nothing left to send.
      zipTasks.erase(task);
      sendResponse(request, Util::HTTP::getXMLResult("download", 0, ""));
      return;
    }
    job->downloadStarted(true);
    const std::string offered = offeredZipName(job->getFolder(), id);
    Request reply = createSendFileReply(request, job->getFullPathToZip(), "inline", offered,
                                        Util::HTTP::getHTTPContentType(offered));
    (*reply)["HTTPResponse"]["SEND_FILE_COMPLETE_SERVICE"] = Data::VariantField(serviceName);
    offeredZips.insert(job->getFullPathToZip());
    dispatcher->postMessage(reply);
    zipTasks.erase(task);
  } catch (const Poco::Exception& e) {
    logCaught(kDownloadAsZip, e);
  }
}

void UserManager::onAbandonZip(const void*, Request& request) {
  if (refuseOrPassGuest(request, kAbandonZip)) return;
  try {
    const std::string id = getFileForm(request, FormText::Query)->get("id", "");
    if (id.empty()) {
      sendResponse(request,
                   Util::HTTP::getXMLResult("abandonzip", 0, "id of the zip task is required!"));
      return;
    }
    if (auto task = zipTasks.find(id); task != zipTasks.end()) task->second->abandonZip();
  } catch (...) {
    // The answer is the same whatever happened to the job.
  }
  sendResponse(request, Util::HTTP::getXMLResult("abandonzip", 1, ""));
}

}  // namespace Nelvor::System
