// The user manager's browsing operations: folder listings, sub-folder lists and the position of
// a file in its listing, the crumbs of a path for the breadcrumb bar, the fixed description of
// what the browser may show, and the opening of a location on the server's own desktop.
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cctype>
#include <exception>
#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/system/root_list_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/file_listing.h"
#include "platform/util/http.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"
#include "platform/util/system_folders.h"

namespace Nelvor::System {

namespace {

constexpr const char* kEmptyPaths = "<paths></paths>";

// Both roles count as guests for file listings. The sub-folder listing makes its own, narrower
// check.
bool isGuestRole(const UserManager::Request& request) {
  const int role = request->getAuthKey().authRole();
  return role == Data::AuthKey::AUTH_ROLE_GUEST || role == Data::AuthKey::AUTH_ROLE_ANONYMOUS;
}

// The field when it is one of `accepted`, else empty.
std::string acceptedFilter(const Poco::Net::HTMLForm& form,
                           const std::vector<std::string>& accepted) {
  // The comparison is exact, case included. An unknown value such as "photos" is no error: it
  // becomes the empty filter, the same as sending none.
  if (!form.has("filter")) return "";
  const std::string& value = form.get("filter");
  for (const std::string& name : accepted) {
    if (value == name) return value;
  }
  return "";
}

// The value is XML-encoded here, so callers pass plain text; encoding it beforehand would do it
// twice.
std::string crumb(const std::string& value) {
  return "<path><value>" + Misc::encodeXml(value) + "</value></path>";
}

// The crumbs under the first root that is a text prefix of the path (ASCII case ignored); the
// empty document when none is.
std::string splitUnderRoots(const std::string& path) {
  std::vector<RootListItem> roots;
  Nelvor::RootListManager()->getRootPathList(roots, RootListManager::ROOTS_ALL);
  // Lowering only ASCII letters keeps the byte count, so the length of the lowered root can cut
  // the path in its own spelling further down.
  const std::string lowerPath = Poco::toLower(path);
  for (const RootListItem& root : roots) {
    // The root "USBDRIVES" is a name and not a folder; paths are compared with "/media" in its
    // place.
    const std::string rootPath = root.path == "USBDRIVES" ? "/media" : Poco::toLower(root.path);
    // The test is on text, not on whole folder names: under the root D:\Media, the path
    // D:\Media2\a matches and yields the crumbs "2" and "a". The first match in list order wins.
    if (!lowerPath.starts_with(rootPath)) continue;
    std::string out = "<paths>" + crumb(root.name.empty() ? root.path : root.name);
    std::string rest;
    if (path.size() > rootPath.size()) {
      rest = path.substr(rootPath.size());
      // One separator after the root goes, so D:\Media\Music leaves "Music" and no empty crumb. A
      // second one stays and gives an empty crumb: D:\Media\\x ends in "" and "x".
      if (rest[0] == '\\' && rest.size() > 1) rest.erase(0, 1);
    }
    if (!rest.empty()) {
      std::size_t from = 0;
      for (std::size_t at = rest.find('\\'); at != std::string::npos; at = rest.find('\\', from)) {
        out += crumb(rest.substr(from, at - from));
        from = at + 1;
      }
      out += crumb(rest.substr(from));
    }
    return out + "</paths>";
  }
  return kEmptyPaths;
}

// The crumbs of a path on disk: its drive, each folder from the top down and its last name.
std::string splitOnDisk(const std::string& path) {
  // Existence is tested on the native form, while the crumbs are cut from the Windows form:
  // c:\Users\bob gives "C:\", "Users", "bob". With a trailing backslash the file name is empty,
  // and so is the last crumb.
  if (Poco::File(Util::nativePath(path)).exists()) {
    const Poco::Path parsed(path, Poco::Path::PATH_WINDOWS);
    std::string out = "<paths>" + crumb(Poco::toUpper(parsed.getDevice()) + ":\\");
    for (int i = 0; i < parsed.depth(); ++i) out += crumb(parsed.directory(i));
    return out + crumb(parsed.getFileName()) + "</paths>";
  }
  // The two fixed names are reached only when nothing on disk bears them. Their crumb carries a
  // realpath beside the shown text, which crumb() does not write.
  if (path == "COMPUTERROOT") {
    return "<paths><path><value>Computer</value><realpath>COMPUTERROOT</realpath></path></paths>";
  }
  if (path == "USBDRIVES") {
    return "<paths><path><value>USB Drives</value><realpath>USBDRIVES</realpath></path></paths>";
  }
  return kEmptyPaths;
}

}  // namespace

// Guests are passed on before refuseUnauthenticated, which would answer them with a refusal.
// GUESTACCESS is not consulted here, unlike in refuseOrPassGuest. What the form parsing or the
// listing throws is not caught, and the request then gets no answer.
void UserManager::onGetFileList(const void*, Request& request) {
  const std::string handler = "Nelvor::System::UserManager::onGetFileList";
  if (refuseBadSource(request, handler)) return;
  if (isGuestRole(request)) {
    passToShareService(request);
    return;
  }
  if (refuseUnauthenticated(request, handler)) return;
  auto form = getFileForm(request, FormText::BodyElseQuery);
  const int start = getFormNumber(*form, "start", 0);
  const int limit = getFormNumber(*form, "limit", -1);
  const std::string filter =
      acceptedFilter(*form, {"audio", "pictures", "usbdrives", "video", "directory"});
  const std::string search = form->has("search") ? form->get("search") : "";
  const int showHidden = getFormNumber(*form, "showhidden", 0);
  // For a caller below owner the field is ignored and not refused, so the listing stays bound to
  // the roots when these are on.
  const int noRoots = isAuthRoleAtLeast(request, Data::AuthKey::AUTH_ROLE_OWNER)
                          ? getFormNumber(*form, "noroots", 0)
                          : 0;
  // Exactly 1 turns forward slashes on; "hx=2" leaves them off.
  const bool forwardSlashes = form->has("hx") && getFormNumber(*form, "hx", 0) == 1;
  if (!form->has("path")) {
    sendResponse(request, "<filelistfail></filelistfail>");
    return;
  }
  // Forward slashes are accepted from the client: "C:/tree" is listed as C:\tree.
  const std::string path = Util::convertPathToNative(form->get("path"));
  sendResponse(request, Util::getFileListXML(path, start, limit, filter, search, showHidden, 1, 1,
                                             noRoots, forwardSlashes));
}

void UserManager::onGetDirectoryList(const void*, Request& request) {
  const std::string handler = "Nelvor::System::UserManager::onGetDirectoryList";
  if (refuseBadSource(request, handler)) return;
  // Only the guest role is passed on; an anonymous caller falls through to refuseUnauthenticated
  // and is refused there.
  if (request->getAuthKey().authRole() == Data::AuthKey::AUTH_ROLE_GUEST) {
    passToShareService(request);
    return;
  }
  if (refuseUnauthenticated(request, handler)) return;
  // Just the body is read, so a "directory" in the query text counts as missing and gets the empty
  // document.
  auto form = getFileForm(request, FormText::Body);
  if (!form->has("directory")) {
    sendResponse(request, "<directories></directories>");
    return;
  }
  sendResponse(request,
               Util::getDirectoryListXML(Util::convertPathToNative(form->get("directory"))));
}

void UserManager::onGetFilePositionInList(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetFilePositionInList")) {
    return;
  }
  auto form = getFileForm(request, FormText::Body);
  // This list is shorter than the one for file listings: "usbdrives" and "directory" are dropped
  // here and the position is counted without a filter.
  const std::string filter = acceptedFilter(*form, {"audio", "pictures", "video"});
  if (!form->has("path") || !form->has("name")) {
    sendResponse(request, "<entries></entries>");
    return;
  }
  sendResponse(request, Util::getFileListPosXML(Util::convertPathToNative(form->get("path")),
                                                filter, form->get("name")));
}

// The form is read outside the try block, so a missing or broken query text throws out of the
// handler and no answer goes out. Later failures are logged and still answered, with the empty
// document.
void UserManager::onSplitFilePaths(const void*, Request& request) {
  const std::string handler = "Nelvor::System::UserManager::onSplitFilePaths";
  if (refuseOrPassGuest(request, handler)) return;
  auto form = getFileForm(request, FormText::Query);
  std::string answer = kEmptyPaths;
  try {
    std::string path;
    // The form has decoded the text once and this decodes it again: "c:%255CUsers" becomes
    // "c:%5CUsers" and then "c:\Users". A missing "path" makes get() throw, which ends in the
    // empty answer below.
    Poco::URI::decode(form->get("path"), path);
    if (!path.empty()) {
      const int noRoots = isAuthRoleAtLeast(request, Data::AuthKey::AUTH_ROLE_OWNER)
                              ? getFormNumber(*form, "noroots", 0)
                              : 0;
      // Roots rule unless they are off or an owner sends "noroots=1". A guest let in by the gate
      // has 0 here and stays under the roots.
      if (noRoots != 1 && Nelvor::RootListManager()->enableRoots()) {
        answer = splitUnderRoots(path);
      } else {
        answer = splitOnDisk(path);
      }
    }
  } catch (const Poco::Exception& e) {
    // Poco's exceptions derive from std::exception, so this handler must stand before the next one
    // for displayText() to reach the log.
    Poco::Logger::get("UserManager")
        .error(serviceName + ":" + handler + " Exception [" + e.displayText() + "] caught ");
  } catch (const std::exception& e) {
    Poco::Logger::get("UserManager")
        .error(serviceName + ":" + handler + " Exception [" + e.what() + "] caught ");
  } catch (...) {
    Poco::Logger::get("UserManager")
        .error(serviceName + ":" + handler + " unknown exception caught ");
  }
  sendResponse(request, answer);
}

// The caller is checked, but nothing else in the request bears on the answer.
void UserManager::onGetCapabilities(const void*, Request& request) {
  if (refuseUnauthenticated(request, "Nelvor::System::UserManager::onGetCapabilities")) return;
  sendResponse(request,
               "<capabilities><capability><supportsraw>1</supportsraw>"
               "<supportedimageformats>jpg;jpeg;png;cr2;nef;crw;arw;raf;pef"
               "</supportedimageformats><supportfavorites>1</supportfavorites>"
               "</capability></capabilities>");
}

// The location is opened on the machine that runs the server, hence the demand for a local caller;
// a remote owner gets a translated explanation and nothing is opened.
void UserManager::onLaunchExplorer(const void*, Request& request) {
  const std::string handler = "Nelvor::System::UserManager::onLaunchExplorer";
  if (refuseUnauthenticated(request, handler)) return;
  auto form = getFileForm(request, FormText::Body);
  // Failure is the starting value, so a missing "location" or an exception during the launch
  // leaves result 0 with no message.
  std::string answer = Util::HTTP::getXMLResult("launchexplorer", 0, "");
  try {
    if (request->getAuthKey().authLocation() == Data::AuthKey::AUTH_LOCATION_LOCAL) {
      if (form->has("location")) {
        Util::launchDefaultBrowser(form->get("location"));
        // Set after the launch has returned, so that a throwing launch is not reported as done.
        answer = Util::HTTP::getXMLResult("launchexplorer", 1, "");
      }
    } else {
      answer = Util::HTTP::getXMLResult(
          "launchexplorer", 0,
          Nelvor::PoManager()->getTranslation("Function not available when connected remotely"));
    }
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("UserManager")
        .error(handler + " - Caught unhandled Poco exception [" + e.message() + "]");
  } catch (...) {
    Poco::Logger::get("UserManager").error(handler + " - Caught unknown exception ");
  }
  sendResponse(request, answer);
}

}  // namespace Nelvor::System
