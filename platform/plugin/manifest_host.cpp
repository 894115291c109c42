// The manifest's links to the host: the verification key setting, the HTTP fetch through the
// logged-in profile's proxy, and the actions. Apart from the reader so that the reader builds
// on its own (the fuzz targets).
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <fstream>

#include "platform/data/profile_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/plugin/action_processor.h"
#include "platform/plugin/manifest.h"
#include "platform/system/user_manager.h"
#include "platform/util/path.h"

namespace Nelvor::Plugin {

namespace {
Poco::Logger& logger() { return Poco::Logger::get("Manifest"); }
}  // namespace

std::string Manifest::verificationKey() {
  try {
    std::string key = Nelvor::Settings()->getSetting(kPublicKeySetting).getString();
    if (!key.empty()) return key;
  } catch (...) {
  }
  return kPlaceholderPublicKey;
}

bool Manifest::loadURL(const std::string& url, const std::string& localPath, bool saveToFile) {
  if (url.empty()) {
    logger().error("LoadURL: Invalid URL specified.");
    return false;
  }
  std::string body;
  try {
    Poco::URI uri(url);
    const std::string pathAndQuery = uri.getPathAndQuery();
    const std::string target = pathAndQuery.empty() ? std::string(1, '/') : pathAndQuery;
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    session.setTimeout(Poco::Timespan(10, 0));
    if (Data::ProfileManager* profiles = Nelvor::UserManager()->getProfileManager()) {
      if (profiles->getHTTPProxyEnabled()) {
        session.setProxy(profiles->getHTTPProxyHost(),
                         static_cast<Poco::UInt16>(profiles->getHTTPProxyPort()));
      }
    }
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
      logger().error("LoadURL: Downloaded Manifest, Bad HTTP Get Status");
      return false;
    }
    Poco::StreamCopier::copyToString(in, body);
  } catch (const Poco::Exception& e) {
    logger().error("Failed to loadURL " + e.message());
    return false;
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to loadURL ") + e.what());
    return false;
  }
  if (body.find_first_of("<?xml") != 0) {
    logger().error("LoadURL: Invalid Manifest Start : " + body);
    return false;
  }
  if (!saveToFile) return loadDataInMemory(body, true);
  {
    std::ofstream out(Util::nativePath(localPath), std::ios::binary | std::ios::trunc);
    if (!out) {
      logger().error("LoadURL: Unable to open local Manifest file for writing...");
      return false;
    }
    out << body;
  }
  logger().trace("LoadURL: Downloaded Manifest Success");
  return loadData(localPath, true);
}

bool Manifest::processActions(const std::string& phase, const std::string& event,
                              const std::string& baseFolder) const {
  ActionProcessor processor;
  return processor.processAction(phase, event, baseFolder, actions_);
}

}  // namespace Nelvor::Plugin
