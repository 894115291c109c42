// The manifest's links to the host: the verification key setting, the HTTP fetch (through the
// logged-in profile's proxy), and the actions. Apart from the reader so that the reader builds
// on its own (the fuzz targets).
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>

#include <fstream>

#include "pkg/compat/compat.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/plugin/action_processor.h"
#include "platform/plugin/manifest.h"
#include "platform/util/bounded_read.h"
#include "platform/util/http_client.h"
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
    Util::HTTPReply reply = Util::HTTPClient::get(url);
    if (reply.status != Poco::Net::HTTPResponse::HTTP_OK) {
      logger().error("LoadURL: Downloaded Manifest, Bad HTTP Get Status");
      return false;
    }
    body = std::move(reply.body);
  } catch (const Poco::Exception& e) {
    logger().error("Failed to loadURL " + e.message());
    return false;
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to loadURL ") + e.what());
    return false;
  }
  if (body.find_first_of("<?xml") != 0) {
    logger().error("LoadURL: Invalid Manifest Start : " + Util::bodyForLog(body));
    return false;
  }
  if (!saveToFile) return loadDataInMemory(body, true);
  {
    std::ofstream out(hx::compat::Utf8Path(Util::nativePath(localPath)),
                      std::ios::binary | std::ios::trunc);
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
