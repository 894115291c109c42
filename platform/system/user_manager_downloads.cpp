// File downloads: "downloadfile", the send-file reply it shares with the zip download, and the
// completion that deletes a streamed zip.
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/URI.h>

#include <exception>

#include "platform/data/auth_key.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/allowed_paths.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"

namespace Nelvor::System {

namespace {

constexpr const char* kDownloadFile = "Nelvor::System::UserManager::onDownloadFile";
constexpr const char* kSendFileComplete = "Nelvor::System::UserManager::onSendFileComplete";

// The header value loses control characters (they would start new header lines) and, with
// `quoted`, double quotes (they would end the quoted name early).
std::string headerSafe(const std::string& text, bool quoted) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || (quoted && c == '"')) continue;
    out += c;
  }
  return out;
}

}  // namespace

UserManager::Request UserManager::createSendFileReply(const Request& request,
                                                      const std::string& path,
                                                      const std::string& disposition,
                                                      const std::string& offeredName,
                                                      const std::string& contentType) {
  Request reply = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  (*reply)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
  Data::VariantRow& response = (*reply)["HTTPResponse"];
  response["SEND_FILE"] = Data::VariantField(path);
  response["Content-Disposition"] = Data::VariantField(
      headerSafe(disposition, false) + "; filename=\"" + headerSafe(offeredName, true) + "\"");
  response["Content-Type"] = Data::VariantField(contentType);
  return reply;
}

void UserManager::onDownloadFile(const void*, Request& request) {
  try {
    if (refuseBadSource(request, kDownloadFile)) return;
    auto form = getFileForm(request, FormText::Query);
    const bool hasApp = form->has("app");
    const std::string app = form->get("app", "");
    // A guest of the sync application is vouched for by that application, any other guest by
    // the share service.
    const int role = request->getAuthKey().authRole();
    Data::VariantTable& sections = request->getVariantTable();
    const bool vouched =
        sections.hasRow("GUESTACCESS") && sections["GUESTACCESS"].find("ALLOW") != nullptr;
    if ((role == Data::AuthKey::AUTH_ROLE_GUEST || role == Data::AuthKey::AUTH_ROLE_ANONYMOUS) &&
        !vouched && !app.empty()) {
      request->setToService("sync");
      dispatcher->postMessage(request);
      return;
    }
    if (refuseOrPassGuest(request, kDownloadFile)) return;

    const std::string path = form->get("filepath", "");
    const std::string name = form->get("filename", "");
    if (path.empty() || name.empty()) {
      sendResponse(request, Util::HTTP::getXMLResult("download", 0, ""));
      return;
    }
    const std::string disposition = form->get("disposition", "inline");

    if (!Util::isAllowedFile(path)) {
      // The platform's own data never leaves; the caller is told no more than for a missing file.
      sendResponse(request, Util::HTTP::getXMLResult("download", 0, ""));
      return;
    }
    const std::string native = Util::nativePath(path);
    if (Util::isAllowedPath(path, false, app != "sync") && Poco::File(native).exists() &&
        Poco::File(native).isFile()) {
      std::string offered = name;
      Data::VariantRow& http = (*request)["HTTPRequest"];
      if (http.hasField("HTTPUserAgent") &&
          http["HTTPUserAgent"].getString().find("MSIE") != std::string::npos) {
        offered.clear();
        Poco::URI::encode(name, "#:?/\\$@!^&*()-;'><=+", offered);
      }
      Request reply = createSendFileReply(request, path, disposition, offered,
                                          Util::HTTP::getHTTPContentType(path));
      dispatcher->postMessage(reply);
      if (hasApp) {
        auto event = Util::MessageUtil::createNewEventMessage("FILE_DOWNLOAD_STARTED");
        (*event)["MS_FILE"]["S_APP"] = Data::VariantField(app);
        (*event)["MS_FILE"]["S_PATH"] = Data::VariantField(path);
        Nelvor::Dispatcher()->postMessage(event);
      }
      return;
    }

    Poco::Logger::get("UserManager")
        .trace(std::string(kDownloadFile) + " Unable to locate File : " + path);
    Request answer = createResponse(
        request, Util::HTTP::getXMLResult("download", 0,
                                          Nelvor::PoManager()->getTranslation("File not Found")));
    Util::MessageUtil::addHTTPResponse(answer, 404, "text/xml; charset=utf-8");
    dispatcher->postMessage(answer);
  } catch (const std::exception& e) {
    Poco::Logger::get("UserManager")
        .error(std::string(kDownloadFile) + " Caught UnHandled std::exception : " + e.what());
  } catch (...) {
    Poco::Logger::get("UserManager")
        .error(std::string(kDownloadFile) + " Caught UnHandled Unknown Exception ");
  }
}

// Only a zip that a send-file reply of this service named is deleted: a path from the message
// alone could name any file.
void UserManager::onSendFileComplete(const void*, Request& request) {
  try {
    if (refuseUnauthenticated(request, kSendFileComplete)) return;
    const std::string path = (*request)["HTTPRequest"]["FILEPATH"].getString();
    auto offered = offeredZips.find(path);
    if (offered == offeredZips.end()) return;
    offeredZips.erase(offered);
    Poco::Logger::get("UserManager").trace("Removing Zip :" + path);
    Poco::File file(Util::nativePath(path));
    if (file.exists() && file.isFile()) file.remove();
  } catch (...) {
    // The send has ended either way; nothing to answer.
  }
}

}  // namespace Nelvor::System
