// The user manager's picture operations: thumbnails, slides and folder pictures, which it only
// admits and hands to the worker service "CoreWorkserService" (answering itself with a generic
// picture when the file may not be shown or is missing), the rotation of a picture on disk, the
// branding images and the branding settings.
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "pkg/compat/compat.h"
#include "platform/data/auth_key.h"
#include "platform/data/exception.h"
#include "platform/data/profile_manager.h"
#include "platform/data/raw_data.h"
#include "platform/misc/customization_manager.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/system/dispatcher.h"
#include "platform/system/picture_work.h"
#include "platform/system/user_manager.h"
#include "platform/util/allowed_paths.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"

namespace Nelvor::System {

namespace {

constexpr const char* kResources = "resources.zip";
constexpr const char* kWorker = "CoreWorkserService";

std::string qualified(const std::string& handler) {
  return "Nelvor::System::UserManager::" + handler;
}

std::string translate(const std::string& text) { return Nelvor::PoManager()->getTranslation(text); }

// "UserManager:<handler>: Caught [<text>]" at error level.
void logCaught(const std::string& handler, const std::string& text) {
  Poco::Logger::get("UserManager").error("UserManager:" + handler + ": Caught [" + text + "]");
}

// Runs the work; an exception on the way is logged as caught by `handler` and false returned.
template <typename Work>
bool runCaught(const std::string& handler, Work&& work) {
  try {
    work();
    return true;
  } catch (const Poco::Exception& e) {
    logCaught(handler, e.displayText());
  } catch (const Nelvor::Exception& e) {
    logCaught(handler, e.message());
  } catch (const std::exception& e) {
    logCaught(handler, e.what());
  }
  return false;
}

bool isFileThere(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(hx::compat::Utf8Path(Util::nativePath(path)), error);
}

// The envelope as a "SYNC" answer from this service with an HTTP status of its own.
UserManager::Request xmlAnswer(const UserManager::Request& request, const std::string& text,
                               int status) {
  auto answer = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  answer->setRawData(text.data(), text.size());
  answer->setFromService("UserManager");
  (*answer)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
  Util::MessageUtil::addHTTPResponse(answer, status, "text/xml; charset=utf-8");
  return answer;
}

}  // namespace

void UserManager::sendDefaultThumbnail(const std::string& path, int width, int height,
                                       const Request& request, int sendError) {
  try {
    std::shared_ptr<Data::RawData> picture;
    if (sendError != 1) picture = genericThumbnail(path, width, height);
    if (!picture) {
      // Asked for, or no generic picture to be had: the caller is not left waiting.
      auto notFound = xmlAnswer(
          request, Util::HTTP::getXMLResult("thumb", 0, translate("File not Found")), 404);
      dispatcher->postMessage(notFound);
      return;
    }
    auto answer = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
    answer->setRawData(reinterpret_cast<const char*>(picture->getRawData()),
                       picture->getTotalBytes());
    answer->setFromService("UserManager");
    (*answer)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
    (*answer)["HTTPResponse"]["Cache-Control"] = Data::VariantField(std::string("max-age=1800"));
    Util::MessageUtil::addHTTPResponse(answer, 200, "image/jpeg");
    dispatcher->postMessage(answer);
  } catch (...) {
    // Nothing more can be sent.
  }
}

void UserManager::handOnPicture(Request& request, const std::string& handler, bool thumbnail) {
  std::string path;
  int width = thumbnail ? 128 : 800;
  int height = thumbnail ? 128 : 600;
  int sendError = 0;
  bool handed = false;
  bool finished = runCaught(qualified(handler), [&] {
    auto form = getFileForm(request, FormText::Query);
    path = form->get("name");
    width = getFormNumber(*form, "width", width);
    height = getFormNumber(*form, "height", height);
    if (thumbnail) sendError = getFormNumber(*form, "senderror", 0);
    if (Util::isAllowedPath(path, false, true) && isFileThere(path)) {
      request->setToService(kWorker);
      dispatcher->postMessage(request);
      handed = true;
    }
  });
  if (!finished || !handed) sendDefaultThumbnail(path, width, height, request, sendError);
}

void UserManager::onGetFSThumbImage(const void*, Request& request) {
  if (refuseOrPassGuest(request, qualified("onGetFSThumbImage"))) return;
  handOnPicture(request, "onGetFSThumbImage", true);
}

void UserManager::onGetFSSlideImage(const void*, Request& request) {
  if (refuseOrPassGuest(request, qualified("onGetFSSlideImage"))) return;
  handOnPicture(request, "onGetFSSlideImage", false);
}

void UserManager::onGetFolderJpg(const void*, Request& request) {
  if (refuseOrPassGuest(request, qualified("onGetFolderJpg"))) return;
  bool handed = false;
  runCaught(qualified("onGetFolderJpg"), [&] {
    auto form = getFileForm(request, FormText::Query);
    if (Util::isAllowedPath(form->get("path"), false, true)) {
      request->setToService(kWorker);
      dispatcher->postMessage(request);
      handed = true;
    }
  });
  // A refused folder gets the album-folder picture too, so that the caller is not left waiting.
  if (!handed) sendResourceFile(request, "standard/album_folder.jpg");
}

void UserManager::onRotateFSImage(const void*, Request& request) {
  const std::string handler = qualified("onRotateFSImage");
  if (refuseUnauthenticated(request, handler)) return;
  std::string answer = Util::HTTP::getXMLResult("fsrotateimage", 0, "");
  runCaught(handler, [&] {
    auto form = getFileForm(request, FormText::Query);
    std::string path = form->get("name");
    int angle = std::atoi(form->get("angle").c_str());
    if (!Util::isAllowedPath(path, false, true) || !isFileThere(path)) {
      answer = Util::HTTP::getXMLResult("fsrotateimage", 0, "bad file path");
    } else if (rotatePictureFile(path, angle)) {
      answer = Util::HTTP::getXMLResult("fsrotateimage", 1, "");
    }
  });
  sendResponse(request, answer);
}

void UserManager::onGetCustomImage(const void*, Request& request) {
  if (refuseBadSource(request, qualified("onGetCustomImage"))) return;
  auto answer = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  std::error_code error;
  try {
    auto form = getFileForm(request, FormText::Query);
    const std::string type = form->get("type");
    if (type == "main" || type == "login") {
      const std::string file = type + ".png";
      if (!std::filesystem::exists(hx::compat::Utf8Path(file), error)) {
        auto notFound = xmlAnswer(
            request, Util::HTTP::getXMLResult("download", 0, translate("File not Found")), 404);
        dispatcher->postMessage(notFound);
        return;
      }
      Util::HTTP::loadFile(answer, file);
    } else if (type == "pelmora" && std::filesystem::exists("pelmora.png", error)) {
      Util::HTTP::loadFile(answer, "pelmora.png");
    } else {
      Util::HTTP::loadVfsFile(answer, kResources, "standard/nelvor.png");
    }
  } catch (...) {
    answer = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
    Util::HTTP::loadVfsFile(answer, kResources, "standard/profile.png");
  }
  (*answer)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
  dispatcher->postMessage(answer);
}

void UserManager::onGetCustomizationData(const void*, Request& request) {
  Misc::CustomizationManager* branding = Nelvor::CustomizationManager();
  std::string out = "<customizations><customdata><devicenode>COMPUTER</devicenode>";
  if (branding->customizationsEnabled()) {
    out += "<enabled>1</enabled>";
    out += branding->toUIXML();
    out += "<loginlogo>" + Misc::encodeXml("/core/getcustomimage?type=login") + "</loginlogo>\n";
    out += "<mainlogo>" + Misc::encodeXml("/core/getcustomimage?type=main") + "</mainlogo>\n";
  } else {
    out += "<enabled>0</enabled>";
  }
  out += "</customdata></customizations>";
  sendResponse(request, out);
}

}  // namespace Nelvor::System
