// Favourite lists, access lists and access details of a path, file locks, access-control
// changes, search, the redirect that chooses the server URL, and three accessors of the
// connector's state.
#include <Poco/URI.h>

#include <sstream>

#include "connector/hx_connector.h"
#include "connector/reply_headers.h"
#include "connector/transfer_common.h"
#include "connector/uri_encoding.h"

namespace Harbex {

// Shared GET path of the list members. The caller must encode the query values beforehand, because
// the string goes into the request as it is. When no reply can be parsed, the function returns
// false and the caller's lists keep their old content.
bool HXConnector::listRead(const char* member, std::string pathAndQuery,
                           const char* notAuthenticated, const char* tag, RecordList& records,
                           RecordList* metas) {
  RequestSpec spec;
  spec.member = member;
  spec.path = std::move(pathAndQuery);
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog = notAuthenticated;
  // This asks for the server URL in use, so after detectLan has adopted a redirect the trace line
  // shows the adopted address and not the configured one.
  spec.traceBeforeSend = getServerURL() + spec.path;
  spec.logStatus = true;
  spec.recordTag = tag;
  // The callback captures the parameters by reference, which is valid because runRequest finishes
  // before this function returns. It must not be kept for later use.
  spec.onRecords = [&](const HXXmlHandler& handler) {
    // The list is held locally so that its size can be logged before it is moved. The assignment
    // replaces the caller's records and does not append to them.
    RecordList parsed = handler.getRecordList();
    logger().trace(std::to_string(parsed.size()) + " records received ");
    records = std::move(parsed);
    // Callers with no use for the meta list leave the pointer null.
    if (metas != nullptr) *metas = handler.getMetaList();
    return true;
  };
  return runRequest(spec);
}

bool HXConnector::getAllFavoriteLists(const std::string& type, RecordList& records) {
  return listRead("getAllFavoriteLists", "/core/getallfavoritelists?type=" + uriEncode(type),
                  "Not authenticated. Cannot get favorite lists", "favoritelist", records);
}

bool HXConnector::getFavoritesInList(const std::string& id, RecordList& records) {
  // The id is encoded so that it cannot end its own parameter: "7&" becomes id=7%26&hx=1, where a
  // bare ampersand would cut the id short.
  return listRead("getFavoritesInList", "/core/getfavoritesinlist?id=" + uriEncode(id) + "&hx=1",
                  "Not authenticated. Cannot get favorites in list", "entry", records);
}

bool HXConnector::getACLSForPath(const std::string& path, RecordList& metas, RecordList& records) {
  // The argument order changes here: the public member takes metas first, listRead takes records
  // first and metas last. Both have the same type, so the compiler would not notice a swap.
  return listRead("getACLSForPath", "/core/getallaclsforpath?path=" + uriEncode(path),
                  "Not authenticated. Cannot get ACLS for Path", "acl", records, &metas);
}

// The path travels in a POST form here, so listRead cannot serve. It is put into the form
// unencoded because form values are encoded on sending: "/a b" arrives as %2Fa%20b, and encoding
// it here would do so twice.
bool HXConnector::getAccessDetailsForPath(const std::string& path, RecordList& records) {
  RequestSpec spec;
  spec.member = "getAccessDetailsForPath";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/getaccessdetailsforpath";
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog = "Not authenticated. Cannot get access details for path";
  spec.exceptionSeparator = "";
  spec.form = {{"fullpath", path}};
  spec.recordTag = "permission";
  spec.onRecords = [&](const HXXmlHandler& handler) {
    records = handler.getRecordList();
    handler.dumpData(&logger());
    return true;
  };
  return runRequest(spec);
}

// Lock and unlock share this exchange. One record with result 1 means success; one record with
// another result stores its message as the last error; any other number of records returns false
// and leaves the last error as it was.
bool HXConnector::lockCommand(const char* member, const char* path,
                              std::vector<std::pair<std::string, std::string>> form,
                              const std::string& successText) {
  const std::string logName = kConnectorLogName + std::string(member);
  RequestSpec spec;
  spec.member = member;
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = path;
  spec.timeoutSeconds = 90;
  spec.notAuthenticatedLog = "Not authenticated. Cannot lock file";
  spec.form = std::move(form);
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse&, Poco::Net::HTTPSession&) {
    // The response stream can be read only once, so the whole text is taken for the trace line and
    // the parser then gets a stream over that copy.
    const std::string body = transfer::readAll(in);
    logger().trace(logName + " : DATA = " + body);
    std::istringstream copy(body);
    HXXmlHandler handler("command");
    parseReply(copy, handler);
    const RecordList records = handler.getRecordList();
    // This check must come before front(), which is undefined on an empty list.
    if (records.size() != 1) return false;
    if (recordField(*records.front(), "result") == "1") {
      logger().trace(successText);
      return true;
    }
    lastErrorMessage = recordField(*records.front(), "message");
    return false;
  };
  // An exception, for instance from a reply that is not XML, ends up here and is only logged; the
  // last error is not changed.
  spec.onException = [&](std::exception_ptr error) {
    logger().error(logName + " [" + transfer::describe(error).display + "]");
  };
  return runRequest(spec);
}

bool HXConnector::lockFile(const std::string& path, std::int32_t readLock) {
  // The read-lock value is digits and a sign only, which the encoding leaves as they are.
  return lockCommand("lockFile", "/core/lock",
                     {{"path", path}, {"readlock", std::to_string(readLock)}},
                     path + " : lock successful!");
}

bool HXConnector::unlockFile(const std::string& path) {
  return lockCommand("unlockFile", "/core/unlock", {{"path", path}}, "Unlock successful!");
}

// Asks the configured server for "/" and takes the server URL from the redirect, if there is one.
// The outcome lies only in fixedUrl and fixedUrlSet, which later requests follow through the
// server URL.
void HXConnector::detectLan() {
  // A detection that finds no usable redirect leaves the connector on its configured URL.
  fixedUrlSet = false;
  // The old address must be gone before the request: the probe then goes to the configured server,
  // and getServerURL in the callback gives the configured URL as the base for judging the new
  // location.
  fixedUrl.clear();
  RequestSpec spec;
  spec.member = "detectLan";
  spec.path = "/";
  spec.timeoutSeconds = 20;
  // The probe works without a log-in, and the session cookie is held back as well.
  spec.requireLogin = false;
  spec.sendCookies = false;
  spec.prepare = [](Poco::Net::HTTPRequest& request) {
    request.erase("User-Agent");
    request.erase("Device-Info");
  };
  spec.readBody = [this](std::istream& in, const Poco::Net::HTTPResponse& response, Poco::Net::HTTPSession&) {
    transfer::readAll(in);
    // Only status 302 with a Location header counts as a redirect. Anything else is a normal end
    // without a new address, hence true and not an error.
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_FOUND || !response.has("Location")) {
      return true;
    }
    const std::string location = response.get("Location");
    logger().trace("Harbex::HXConnector::detectLan : Got Redirect Location " + location);
    bool leavesHttps = false;
    // An empty result has two possible causes, and the flag tells them apart: a location that
    // would leave https is logged as a warning, while one that yields no server URL is passed over
    // silently.
    const std::optional<std::string> adopted = lanServerUrl(getServerURL(), location, &leavesHttps);
    if (leavesHttps) {
      // The page path is cut off for the log. When the location does not contain it, find returns
      // npos and substr keeps the whole text.
      logger().warning("Harbex::HXConnector::detectLan : Redirect Location " +
                       location.substr(0, location.find("/ui/core/index.html")) +
                       " not used: it leaves https");
    } else if (adopted) {
      fixedUrl = *adopted;
      fixedUrlSet = true;
      logger().trace("Harbex::HXConnector::detectLan : using Redirect Location " + *adopted);
    }
    return true;
  };
  // The return value is dropped on purpose of the state set above: after a failed request the
  // address fields are still cleared, so the configured URL stays in force.
  runRequest(spec);
}

// The access list is the raw request body and not a form, so the path has to go into the query,
// encoded.
bool HXConnector::applyAcl(const std::string& path, const std::string& body) {
  RequestSpec spec;
  spec.member = "applyAcl";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/applyacl?path=" + uriEncode(path);
  spec.version = Poco::Net::HTTPMessage::HTTP_1_0;
  spec.timeoutSeconds = 0;  // the HTTP client's own
  // The last error is emptied at the start, and a refusal by the server is only logged below, so
  // it reads empty after a failed call too.
  spec.clearLastError = true;
  spec.notAuthenticatedLog = "Not authenticated. Cannot rename or move file";
  spec.traceBeforeSend = configValue("url") + spec.path;
  spec.logStatus = true;
  spec.onException = loginExceptionHandler(false);
  // The length is counted in bytes and must equal what writeBody sends, because the HTTP client
  // uses it to delimit the body. Both callbacks refer to the caller's string, which outlives
  // runRequest.
  spec.prepare = [&body](Poco::Net::HTTPRequest& request) {
    request.setContentLength(static_cast<std::streamsize>(body.size()));
  };
  spec.writeBody = [&body](std::ostream& out, Poco::Net::HTTPSession&) {
    out << body;
    // The stream state is handed back so that a broken write is reported as a failure.
    return static_cast<bool>(out);
  };
  spec.recordTag = "command";
  spec.onRecords = [this](const HXXmlHandler& handler) {
    const RecordList records = handler.getRecordList();
    // A reply without any record is refused here as well, which also protects the front() below.
    if (records.size() != 1) {
      logger().error("Unexpected XML response. More than the expected records received!");
      return false;
    }
    const Record& record = *records.front();
    if (recordField(record, "result") == "1") {
      logger().trace("Apply ACL Successful!");
      return true;
    }
    logger().trace("Apply ACL failed.  result=" + recordField(record, "result") +
                   " message: " + recordField(record, "message"));
    return false;
  };
  return runRequest(spec);
}

// Missing options are replaced by defaults, so apart from refresh and the attributes the same
// fields are sent on each search, in a fixed order.
bool HXConnector::doSearch(
    const std::string& searchText, const std::string& searchLocation,
    const std::optional<std::string>& minSize, const std::optional<std::string>& maxSize,
    const std::optional<std::string>& modifiedFrom, const std::optional<std::string>& modifiedTo,
    const std::optional<std::string>& scope, const std::optional<std::string>& start,
    const std::optional<std::string>& resultType, std::map<std::string, std::string> attributes,
    std::int32_t attributeTotal, const std::optional<std::string>& pageSize,
    const std::optional<std::string>& maxEntries, bool refresh, RecordList& entries,
    RecordList& metas) {
  // The scope is settled first because it also decides whether the search text is sent.
  const std::string searchScope = scope.value_or("1");
  RequestSpec spec;
  spec.member = "doSearch";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/dosearch";
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog = "Harbex::HXConnector::doSearchNot authenticated.";
  spec.exceptionSeparator = "";
  // With scope 3 the searchstring field stays in the form but is empty. Values are encoded on
  // sending while names are not, so the attribute names added below are encoded there: "b k"
  // becomes b%20k.
  spec.form = {{"searchstring", searchScope == "3" ? std::string() : searchText},
               {"searchloc", searchLocation},
               {"minsize", minSize.value_or("0")},
               {"maxsize", maxSize.value_or("0")},
               {"modifiedstart", modifiedFrom.value_or("")},
               {"modifiedend", modifiedTo.value_or("")},
               {"searchscope", searchScope},
               {"searchresulttype", resultType.value_or("")}};
  // A std::map iterates its keys in ascending byte order.
  for (auto& [key, value] : attributes) spec.form.emplace_back(uriEncode(key), value);
  // The total is the caller's number and not the size of the map; three attributes may be sent
  // with a total of 9.
  spec.form.emplace_back("searchattr_total", std::to_string(attributeTotal));
  spec.form.emplace_back("start", start.value_or("0"));
  spec.form.emplace_back("size", pageSize.value_or("50"));
  spec.form.emplace_back("maxsearchentries", maxEntries.value_or("50"));
  if (refresh) spec.form.emplace_back("refresh", "1");
  spec.recordTag = "entry";
  spec.onRecords = [&](const HXXmlHandler& handler) {
    // Both lists are replaced only once a reply has been parsed, so a failed search leaves the
    // previous results in place.
    entries = handler.getRecordList();
    metas = handler.getMetaList();
    logger().information(std::to_string(entries.size()) +
                         " entries received for saerchstring: " + searchText);
    handler.dumpData(&logger());
    return true;
  };
  return runRequest(spec);
}

// Gives the caller a snapshot. The target is emptied first because insert does not overwrite
// existing keys, and the mutex is held only while the shared map is copied.
void HXConnector::getUploadProgress(std::map<std::string, int>& progress) const {
  progress.clear();
  std::lock_guard lock(uploadProgressMutex);
  progress.insert(uploadProgress.begin(), uploadProgress.end());
}

// Only stores the two texts, unencoded; they are sent and encoded with the next getRmcCommands
// call.
void HXConnector::setRemoteClientStatus(std::string status, std::string message) {
  remoteClientStatus = std::move(status);
  remoteClientStatusMessage = std::move(message);
}

// The caller gets a copy, so changing it does not affect the session.
std::vector<Poco::Net::HTTPCookie> HXConnector::getSessionCookies() const { return cookies; }

}  // namespace Harbex
