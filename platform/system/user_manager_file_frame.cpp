// The frame that the file, picture, media and zip operations share: their request form, the
// numbers read from it, the guest gate and the hand-over of a guest's request to the share
// service.
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>

#include <memory>
#include <string>

#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/misc/singletons.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/po_manager.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

// The chosen text is dressed up as the query of a made-up GET, so that the form class parses and
// decodes it, with names matched without regard to case. With the body alone as source, an empty
// body gives an empty form and the query is not looked at. A missing query field or a broken
// escape such as "%zz" throws to the caller.
std::unique_ptr<Poco::Net::HTMLForm> UserManager::getFileForm(const Request& request,
                                                              FormText from) {
  std::string text;
  if (from != FormText::Query && request->getRawDataLen() > 0) {
    text.assign(reinterpret_cast<const char*>(request->getRawData()), request->getRawDataLen());
  }
  if (from == FormText::Query || (from == FormText::BodyElseQuery && text.empty())) {
    text = (*request)["HTTPRequest"]["HTTPRequest"].getString();
  }
  Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, "/form?" + text);
  return std::make_unique<Poco::Net::HTMLForm>(get);
}

// `absent` stands in only for a missing field. One that is there without leading digits gives 0,
// while "+12x" gives 12.
int UserManager::getFormNumber(const Poco::Net::HTMLForm& form, const std::string& name,
                               int absent) {
  return form.has(name) ? Util::leadingInteger(form.get(name)) : absent;
}

void UserManager::passToShareService(const Request& request) {
  Plugin::PluginManager* plugins = Nelvor::PluginManager();
  // Asked anew for each request, so loading or unloading the plug-in takes effect with the next
  // one.
  const bool plus = plugins != nullptr && plugins->isPluginNameLoaded("pelmoraplus");
  request->setToService(plus ? "pelmoraplus" : "pelmora");
  Request again = request;
  dispatcher->postMessage(again);
}

// True means that the request is finished here, answered or passed on, and the caller must return
// without answering. The source is checked first, so a guest from a bad source is refused and not
// passed on.
bool UserManager::refuseOrPassGuest(const Request& request, const std::string& handler) {
  if (refuseBadSource(request, handler)) return true;
  const int role = request->getAuthKey().authRole();
  if (role != Data::AuthKey::AUTH_ROLE_GUEST && role != Data::AuthKey::AUTH_ROLE_ANONYMOUS) {
    return refuseUnauthenticated(request, handler);
  }
  Data::VariantTable& sections = request->getVariantTable();
  // hasRow comes first so that no row is indexed that is not there. No field passes the guest on,
  // 0 refuses, and another number, such as 7, lets the handler serve.
  Data::VariantField* allow =
      sections.hasRow("GUESTACCESS") ? sections["GUESTACCESS"].find("ALLOW") : nullptr;
  if (allow == nullptr) {
    passToShareService(request);
    return true;
  }
  if (allow->getInt() == 0) {
    sendResponse(request,
                 Util::HTTP::getXMLResult("AuthenticationFailed", 0,
                                          Nelvor::PoManager()->getTranslation("Bad Role")));
    return true;
  }
  return false;
}

}  // namespace Nelvor::System
