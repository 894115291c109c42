// patch/remote_session.h: the HTTP session of the update downloads (stand-in until the library's
// shared client-session maker is used).
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>

#include <memory>

#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/system/user_manager.h"

namespace Nelvor::Patch {

inline std::unique_ptr<Poco::Net::HTTPClientSession> openRemoteSession(const Poco::URI& uri,
                                                                       int timeoutSeconds) {
  auto session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  session->setTimeout(Poco::Timespan(timeoutSeconds, 0));
  if (Data::ProfileManager* profiles = Nelvor::UserManager()->getProfileManager()) {
    if (profiles->getHTTPProxyEnabled()) {
      session->setProxy(profiles->getHTTPProxyHost(),
                        static_cast<Poco::UInt16>(profiles->getHTTPProxyPort()));
    }
  }
  return session;
}

}  // namespace Nelvor::Patch
