#include "ntfshelper/sync/hx_web_client.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <tinyxml.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/misc/xml_text.h"
#include "platform/util/bounded_read.h"
#include "platform/util/xml.h"

using Nelvor::Misc::encodeXmlPath;
using Nelvor::Sync::FSSyncRecord;

namespace {

Poco::Logger& logger() { return Poco::Logger::get("HXWebClient"); }

constexpr int kTimeoutSeconds = 440;

std::string documentStart(const std::string& key) {
  return "<extchanges><meta><key>" + key + "</key></meta>";
}

// The document as logged: the key's text left out.
std::string forLog(const std::string& document, const std::string& key) {
  if (key.empty()) return document;
  std::string out = document;
  const std::string withKey = "<key>" + key + "</key>";
  const std::size_t at = out.find(withKey);
  if (at != std::string::npos) out.replace(at, withKey.size(), "<key></key>");
  return out;
}

}  // namespace

HXWebClient::~HXWebClient() = default;

bool HXWebClient::pushChanges(const Nelvor::Sync::ExternalFolder& folder,
                              Nelvor::DataSync::DataSyncStore& store, Nelvor::Sync::FSSyncDB& db) {
  const auto& dirty = store.getDirtyRecords();
  if (dirty.empty()) return true;
  std::string key;
  if (auto it = db.config().find("securitykey"); it != db.config().end()) {
    key = encodeXmlPath(it->second);
  }
  std::string document = documentStart(key);
  int count = 0;
  for (const auto& [id, base] : dirty) {
    auto record = std::dynamic_pointer_cast<FSSyncRecord>(base);
    if (!record) continue;
    std::string local = folder.localPath + "\\" + record->getLocalPath();
    if (!folder.mapPrefix.empty()) {
      local = folder.mapPrefix + "\\" + record->getLocalPath();
      if (folder.forwardSlashes) local = Nelvor::Sync::toSlashes(local);
    }
    bool lookUpFailed = false;
    int act;
    if (!db.recordExists(folder.database, record->getObjectId(), &lookUpFailed)) {
      if (lookUpFailed) {
        // Not knowing whether the server holds the record, an update or a delete would go out
        // as an addition (and a deleted file would come back): the changes wait for a pass in
        // which the database answers.
        logger().error("Error: Failed to Push Changes! Cannot look up record " +
                       record->getFullPath());
        return false;
      }
      act = 1;
      logger().trace("FSSyncDB Add: " + record->getFullPath());
    } else if (record->isDeleted()) {
      act = 3;
      logger().trace("FSSyncDB Delete: " + record->getFullPath());
    } else {
      act = 2;
      logger().trace("FSSyncDB Update: " + record->getFullPath());
    }
    document += "<chg><act>" + std::to_string(act) + "</act><type>" +
                std::to_string(record->getType()) + "</type><localpath>" + encodeXmlPath(local) +
                "</localpath><parent>" + encodeXmlPath(record->getParent()) + "</parent><name>" +
                encodeXmlPath(record->getName()) + "</name></chg>";
    if (count > 200) {
      document += "</extchanges>";
      const bool posted = postChanges(folder.serverUrl, document);
      logger().trace("Pushing changes: " + forLog(document, key));
      if (!posted) return false;
      document = documentStart(key);
      count = 0;
    }
    ++count;
  }
  document += "</extchanges>";
  logger().trace("Pushing changes: " + forLog(document, key));
  if (!postChanges(folder.serverUrl, document)) return false;
  store.clearDirtyRecords();
  return true;
}

bool HXWebClient::postChanges(const std::string& serverUrl, const std::string& document) {
  logger().trace("Pushing Changes to " + serverUrl);
  try {
    const Poco::URI uri(serverUrl + "/app/sync/pushexternalchanges");
    // The scheme is compared without regard to case, so "HTTPS://" is not posted in the clear.
    const bool https = Poco::toLower(serverUrl).find("https://") != std::string::npos;
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (https) {
      session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort());
    } else {
      session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    }
    const Poco::Timespan timeout(kTimeoutSeconds, 0);
    session->setTimeout(timeout, timeout, timeout);
    session->setKeepAlive(false);
    std::string path = uri.getPathAndQuery();
    if (path.empty()) path = "/";
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setKeepAlive(false);
    request.setContentLength(static_cast<std::streamsize>(document.size()));
    session->sendRequest(request) << document;
    Poco::Net::HTTPResponse response;
    std::istream& body = session->receiveResponse(response);
    const int status = response.getStatus();
    if (status == Poco::Net::HTTPResponse::HTTP_OK) {
      // A reply beyond the bound is not read on, and parses as nothing.
      std::string reply;
      const bool whole = Nelvor::Util::readAtMost(body, Nelvor::Util::kMaxReplyBytes, reply);
      std::string type, message;
      bool accepted = false;
      if (!whole || !parseCommandReply(reply, type, accepted, message)) {
        logger().error("Error: Failed to Push Changes! Failed Parsing Error");
      }
      if (accepted) {
        logger().trace("Pushed OK");
        return true;
      }
      logger().error("Error: Failed to Push Changes: " + message);
      return false;
    }
    if (status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED) {
      logger().error("Error: HTTP UNAUTHORIZED!");
      return false;
    }
    logger().error("Error: BAD HTTP STATUS " + std::to_string(status));
    return false;
  } catch (const Poco::Exception& e) {
    logger().error("FAILED TO PUSH CHANGES to SERVER! " + e.displayText());
  } catch (...) {
    logger().error("Failed to Push Changes to Server!");
  }
  return false;
}

bool HXWebClient::parseCommandReply(const std::string& reply, std::string& type, bool& accepted,
                                    std::string& message) {
  TiXmlDocument doc;
  if (!Nelvor::Util::parseXmlDocument(doc, reply)) return false;
  TiXmlNode* commands = doc.FirstChild("commands");
  if (commands == nullptr) return false;
  TiXmlElement* command = commands->FirstChildElement("command");
  if (command == nullptr) return false;
  auto text = [&](const char* name) -> const char* {
    TiXmlElement* e = command->FirstChildElement(name);
    return e != nullptr ? e->GetText() : nullptr;
  };
  if (const char* t = text("type")) type = t;
  if (const char* m = text("message")) message = m;
  // strtol rather than atoi: a number beyond the range of int must not wrap round to 1.
  if (const char* r = text("result")) accepted = std::strtol(r, nullptr, 10) == 1;
  return true;
}
