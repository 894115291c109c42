// The user manager's operations on what the web interface offers and hides: the roots shown as
// the top level in place of the whole computer and their switch, the path filters that the
// listings leave out, and the list of short URLs made so far. All are the owner's.
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/system/path_filter_manager.h"
#include "platform/system/root_list_manager.h"
#include "platform/system/short_url_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

// Answers the owner's requests to add, remove, list and switch roots, to edit the path filters and
// to list the short URLs. A handler first asks refuseUnauthenticated, and adding a root or
// switching roots also asks refuseRemoteHost; a refusal ends the handler. The work on roots and
// filter changes then runs as a lambda inside answerGuarded, which starts from a failure answer
// that the lambda replaces on success. The data itself lives outside these handlers, in the
// process-wide root list and short URL managers and in pathFilterManager.
constexpr const char* kClassName = "Nelvor::System::UserManager::";

}  // namespace

// Wraps work between reading the form and sending one answer. The answer starts as fallback, so
// work that returns early, as onAddRoot does for a root already present, reports failure without
// writing anything.
void UserManager::answerGuarded(
    const Request& request, const std::string& handler, const std::string& fallback,
    const std::function<void(Poco::Net::HTMLForm&, std::string&)>& work, bool readForm) {
  // The form is read outside the try block: an exception here leaves before sendResponse, and the
  // request gets no answer. With readForm false an empty form stands in, which is how onListRoots
  // answers a request without query text.
  auto form = readForm ? getFileForm(request, FormText::Query)
                       : std::make_unique<Poco::Net::HTMLForm>();
  std::string answer = fallback;
  Poco::Logger& log = Poco::Logger::get("UserManager");
  try {
    work(*form, answer);
  } catch (const Poco::Exception& e) {
    log.error(serviceName + ":" + handler + " Exception [" + e.displayText() + "] caught ");
    // Work may have written to the answer before it threw, so the fallback is put back.
    answer = fallback;
  } catch (const std::exception& e) {
    log.error(serviceName + ":" + handler + " Exception [" + e.what() + "] caught ");
    answer = fallback;
  } catch (...) {
    log.error(serviceName + ":" + handler + " unknown exception caught ");
    answer = fallback;
  }
  sendResponse(request, answer);
}

bool UserManager::refuseRemoteHost(const Request& request, const std::string& type) {
  Data::VariantRow& http = (*request)["HTTPRequest"];
  // Starts true so that a request without a host field is judged by its location alone.
  bool readable = true;
  bool nearby = false;
  if (http.hasField("HTTPHostIP")) {
    Poco::Net::IPAddress host;
    try {
      readable = Poco::Net::IPAddress::tryParse(http["HTTPHostIP"].getString(), host);
    } catch (const Poco::Exception&) {
      readable = false;  // not a text
    }
    // The address is looked at only after a successful parse, since host otherwise holds nothing
    // taken from the request.
    nearby = readable && (host.isSiteLocal() || host.isLoopback());
  }
  const bool trusted =
      request->getAuthKey().authLocation() >= Data::AuthKey::AUTH_LOCATION_TRUSTED;
  // An unreadable host outranks the location: with the text "not-an-address" even a trusted key is
  // refused.
  if (readable && (nearby || trusted)) return false;
  sendResponse(request, Util::HTTP::getXMLResult(type, 0, "Cannot Perform Operation Remotely"));
  return true;
}

void UserManager::onAddRoot(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onAddRoot";
  if (refuseUnauthenticated(request, handler) || refuseRemoteHost(request, "addroot")) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("addroot", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  Poco::Logger& log = Poco::Logger::get("UserManager");
                  // A missing field makes get throw, which answerGuarded turns into the failure
                  // answer.
                  const std::string path = form.get("root");
                  log.trace(path + ":" + " Adding Root ");
                  std::string name;
                  std::string folder;
                  // The last part of the path becomes the display name, so C:\Users\bob is added
                  // under the name bob.
                  Util::splitFolder(path, name, folder);
                  if (Nelvor::RootListManager()->rootPathAdd(path, false, false, name) < 1) {
                    log.error(path + ":" + handler + " Root already exists ");
                    return;
                  }
                  answer = Util::HTTP::getXMLResult("addroot", 1);
                });
}

void UserManager::onRemoveRoot(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onRemoveRoot";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("removeroot", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  const std::string path = form.get("root");
                  Poco::Logger::get("UserManager").trace(path + " Removing Root ");
                  // A result of zero or less, as for a root already removed, leaves the failure
                  // answer standing.
                  if (Nelvor::RootListManager()->rootPathRemove(path) > 0) {
                    answer = Util::HTTP::getXMLResult("removeroot", 1);
                  }
                });
}

void UserManager::onListRoots(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onListRoots";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, "<roots></roots>", [&](Poco::Net::HTMLForm&, std::string& answer) {
    Poco::Logger::get("UserManager").trace("Getting All Roots");
    const System::RootListManager& roots = *Nelvor::RootListManager();
    std::vector<RootListItem> list;
    roots.getRootPathList(list, RootListManager::ROOTS_WITHOUT_FIRST);
    std::string out = "<roots><meta><enableroots>";
    out += roots.enableRoots() ? "1" : "0";
    out += "</enableroots></meta>";
    // Paths are encoded because an ampersand, as in D:\A&B\, would otherwise break the XML. The
    // names are not part of this answer.
    for (const auto& root : list) out += "<root><path>" + Misc::encodeXml(root.path) + "</path></root>";
    answer = out + "</roots>";
  }, false);
}

void UserManager::onEnableRoots(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onEnableRoots";
  if (refuseUnauthenticated(request, handler) || refuseRemoteHost(request, "enableroot")) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("enableroot", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  // Just the exact text 1 turns the roots on; "true" or an empty value turns them
                  // off and still reports success. Without the field, get throws before the switch
                  // is touched.
                  Nelvor::RootListManager()->enableRoots(form.get("enable") == "1");
                  answer = Util::HTTP::getXMLResult("enableroot", 1);
                });
}

void UserManager::onAddPathFilter(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onAddPathFilter";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("onaddpathfilter", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  const std::string filter = form.get("filter");
                  // The listings compile the joined pattern; one filter that breaks it would
                  // leave every listing unanswered, so it is refused here (the constructor
                  // throws).
                  std::string joined = pathFilterManager->pathFilterRegex();
                  // The new filter is tried as one more alternative of the whole pattern, the way
                  // the listings will meet it, and not on its own.
                  if (!joined.empty()) joined += "|";
                  // Backslashes are doubled to match the form that pathFilterRegex gives stored
                  // filters: C:\Windows becomes C:\\Windows, which matches one literal backslash.
                  // Other pattern characters keep their meaning.
                  joined += Poco::replace(filter, std::string("\\"), std::string("\\\\"));
                  Poco::RegularExpression(joined, Poco::RegularExpression::RE_CASELESS);
                  // The filter is stored as it was sent, without the doubling. Its id goes back as
                  // the message of the answer, and is the value that onRemovePathFilter expects.
                  const int id = pathFilterManager->pathFilterAdd(filter);
                  if (id != -1)
                    answer = Util::HTTP::getXMLResult("onaddpathfilter", 1, std::to_string(id));
                });
}

void UserManager::onRemovePathFilter(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onRemovePathFilter";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("onremovepathfilter", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  // The whole text has to be a number: "12abc" throws here, so nothing is removed
                  // and the failure is answered.
                  const int id = Util::wholeInteger(form.get("id"));
                  Poco::Logger::get("UserManager")
                      .trace(serviceName + ":" + " Removing id " + std::to_string(id));
                  if (pathFilterManager->pathFilterRemove(id)) {
                    answer = Util::HTTP::getXMLResult("onremovepathfilter", 1);
                  }
                });
}

// Reads no form, so a request without query text is answered too.
void UserManager::onGetPathFilter(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onGetPathFilter")) return;
  sendResponse(request, pathFilterManager->getPathFilterXML());
}

// The form's fields are not used; reading it only decides whether the request is answered. From
// there on a failure gives an empty list.
void UserManager::onGetShortURLList(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onGetShortURLList")) return;
  getFileForm(request, FormText::Query);  // a query that is no form leaves the request unanswered
  std::string answer = "<urls></urls>";
  try {
    answer = Nelvor::ShortURLManager()->getShortURLListXML();
  } catch (...) {
    answer = "<urls></urls>";  // the list's failures are its own to log
  }
  sendResponse(request, answer);
}

}  // namespace Nelvor::System
