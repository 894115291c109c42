/*
 * Works out the address under which this device is reached from outside and registers the device
 * with a directory server. The two public functions gather settings, peer identity and network
 * state; the choices themselves sit in `detail`, which works on the values handed in. Failures do
 * not reach the caller as exceptions: they are logged to the root logger and come back as an empty
 * text or false.
 */
#include "platform/util/public_address.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/UUIDGenerator.h>

#include <exception>

#include "platform/api/forwarders.h"
#include "platform/data/profile_manager.h"
#include "platform/data/variant.h"
#include "platform/misc/customization_manager.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/user_manager.h"
#include "platform/util/checksums.h"
#include "platform/util/http.h"
#include "platform/util/http_client.h"

namespace Nelvor::Util {

namespace {

Poco::Logger& root() { return Poco::Logger::root(); }

// An absent manager, an absent value and an empty value all give the empty text, which callers
// take as "compose the address yourself".
std::string customURL() {
  Misc::CustomizationManager* customization = Nelvor::CustomizationManager();
  if (!customization) return "";
  Data::VariantField* value = customization->getCustomizationValue("CustomURL");
  return value && !value->isEmpty() ? value->getString() : "";
}

bool webAccessIsHTTPS() { return Nelvor::UserManager()->getProfileManager()->isHTTPS(); }

}  // namespace

namespace detail {

std::string publicBaseURL(const PublicAddressFacts& facts) {
  if (!facts.customURL.empty()) return facts.customURL;
  const std::string host = facts.peer.getFirstIdPart() + "." + facts.peer.getAddress();
  // The relay address never carries a port; `httpPort` counts for direct access only.
  if (facts.relayEnabled) return (facts.relayIsHTTPS ? "https://" : "http://") + host;
  std::string url = (facts.https ? "https://" : "http://") + host;
  const int defaultPort = facts.https ? 443 : 80;
  if (facts.httpPort != defaultPort) url += ":" + std::to_string(facts.httpPort);
  return url;
}

// Without a hardware id, a random one is made once and stored, so that later calls return the
// same. With a null `ini` nothing can be stored and each call gives a new id.
std::string deviceIdentifier(const std::string& macId, Misc::IniConfigManager* ini) {
  if (!macId.empty()) return macId;
  std::string id = ini ? ini->getConfigValue("Settings", "GENPLUGID", "") : "";
  if (id.empty()) {
    id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    if (ini) ini->setConfigValue("Settings", "GENPLUGID", id);
  }
  return id;
}

}  // namespace detail

std::string getPublicBaseURL() {
  try {
    detail::PublicAddressFacts facts;
    facts.customURL = customURL();
    // Returning here means a custom URL works even when the peer or network queries below would
    // fail.
    if (!facts.customURL.empty()) return facts.customURL;
    facts.peer = API::ProfileManager::getPeerID();
    facts.relayEnabled = API::NetworkManager::relayEnable();
    // Only the facts for the chosen way are asked for; `publicBaseURL` does not read the others.
    if (facts.relayEnabled) {
      facts.relayIsHTTPS = API::NetworkManager::relayIsHTTPS();
    } else {
      facts.https = webAccessIsHTTPS();
      facts.httpPort = API::ProfileManager::getHTTPPort();
    }
    return detail::publicBaseURL(facts);
  } catch (const Poco::Exception& e) {
    root().error("Nelvor::Util::getPublicBaseURL" + e.displayText());
  } catch (const std::exception& e) {
    root().error(std::string("Nelvor::Util::getPublicBaseURL") + e.what());
  }
  return "";
}

// True needs all three: status 200, a reply that parses, and acceptance by the server.
bool registerNelvor(bool usePrivate, const std::string& tag, const std::string& url) {
  try {
    const std::string id =
        detail::deviceIdentifier(getMacID(), Nelvor::Settings()->getIniConfigManager().get());
    root().trace("Registering Nelvor " + id);

    Poco::Net::HTMLForm form;
    form.set("plugid", id);
    form.set("plugprivateip",
             usePrivate ? API::NetworkManager::getCachedPrivateIP() : std::string("127.0.0.1"));
    form.set("httpport", std::to_string(Nelvor::Settings()->getSetting("HttpPort").getInt()));
    form.set("httpmode", webAccessIsHTTPS() ? "1" : "0");
    // An empty tag is left out of the form altogether, not sent as an empty field.
    if (!tag.empty()) form.set("tag", tag);

    const HTTPClient::Reply reply =
        HTTPClient::postForm(url.empty() ? kDefaultDeviceDirectoryURL : url, form);
    if (reply.status != 200) {
      root().error("Nelvor Plug Register failed with Bad HTTP Status");
      return false;
    }
    root().trace("--- Nelvor Plug Server Response: " + reply.body);
    std::string type;
    std::string message;
    bool accepted = false;
    if (!HTTP::parseXMLResult(reply.body, type, accepted, message)) return false;
    if (accepted) {
      root().trace("--- Nelvor Plug Registered OK: " + message);
      return true;
    }
    // A refusal falls through to the final return, as the caught exceptions do.
    root().error("--- Nelvor Plug Registered Failed: " + message);
  } catch (const Poco::Exception& e) {
    root().error("Exception when registering ID: " + e.message());
  } catch (...) {
    root().error("Unknown Exception when registering ID");
  }
  return false;
}

}  // namespace Nelvor::Util
