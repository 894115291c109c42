// Creating, looking up and leaving shares, and the texts the server prepares for sharing. The
// record-list members hand the reply's records over unread: a refusal by the server still
// returns true, and the caller finds it in the records.
#include <sstream>

#include "connector/hx_connector.h"
#include "connector/transfer_common.h"
#include "connector/uri_encoding.h"

namespace Harbex {

// Sends the share requests of HXConnector and turns the replies into record lists, raw text or a
// single link. A method starts from the spec that sharePost prepares, adds its form fields, and
// passes it to shareRecords or shareText, which attach the reply reader and call runRequest.
// quickShare, getSharedLink and sendShareToEmail attach their own readers because they log, test
// or translate the reply. The readers write through references to the caller's variables, so a
// spec must be run before the method that built it returns.
HXConnector::RequestSpec HXConnector::sharePost(const char* member, const char* path,
                                                std::string notAuthenticated) const {
  RequestSpec spec;
  spec.member = member;
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = path;
  // The default for the share requests; sendShareToEmail raises it to 300.
  spec.timeoutSeconds = 90;
  spec.notAuthenticatedLog = std::move(notAuthenticated);
  spec.exceptionSeparator = "";
  return spec;
}

// Takes the spec by value and completes it with the record tag and the reader. metas may be null,
// in which case the reply's meta maps are dropped.
bool HXConnector::shareRecords(RequestSpec spec, const char* tag, RecordList& records,
                               RecordList* metas) {
  // A request without fields logs just its address. getShares, for example, writes the server
  // address followed by "/core/getshares", with no space or empty body after it.
  if (spec.form.empty()) spec.bodyLog = getServerURL() + spec.path;
  spec.recordTag = tag;
  // metas is captured by value because it is a pointer parameter; records is the caller's own
  // list.
  spec.onRecords = [&records, metas](const HXXmlHandler& handler) {
    records = handler.getRecordList();
    if (metas != nullptr) *metas = handler.getMetaList();
    // The result fields are not looked at, so a record with result 0 still counts as success here.
    return true;
  };
  return runRequest(spec);
}

// Hands back the body byte for byte. The response argument is ignored, so the text of an error
// page, such as one sent with status 500, also arrives in text with a true result.
bool HXConnector::shareText(RequestSpec spec, std::string& text) {
  spec.readBody = [&text](std::istream& in, const Poco::Net::HTTPResponse&, Poco::Net::HTTPSession&) {
    text = transfer::readAll(in);
    return true;
  };
  return runRequest(spec);
}

bool HXConnector::quickShare(const std::string& shareLocation, RecordList& records,
                             RecordList& metas) {
  RequestSpec spec =
      sharePost("quickShare", "/app/pelmoraplus/quickshare", "Not authenticated. Cannot Share");
  spec.form = {{"sharelocation", shareLocation}};
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse&, Poco::Net::HTTPSession&) {
    // The stream can be read just once, but the body is needed twice, for the log line and for the
    // parser. It is therefore read into a string and parsed from there.
    const std::string body = transfer::readAll(in);
    logger().information("Harbex::HXConnector::quickShare : " + body);
    std::istringstream text(body);
    HXXmlHandler handler("share");
    parseReply(text, handler);
    // Both lists are assigned after the parse, so a reply that fails to parse leaves the caller's
    // old records and metas in place.
    records = handler.getRecordList();
    metas = handler.getMetaList();
    return true;
  };
  return runRequest(spec);
}

bool HXConnector::deleteShare(const std::string& shareId, RecordList& records) {
  RequestSpec spec = sharePost("deleteShare", "/core/deleteshare",
                               "Not authenticated. Cannot remove share id" + shareId);
  // The id goes in unencoded, since the encoding is applied to the form later: "7&x" is sent as
  // "shareid=7%26x".
  spec.form = {{"shareid", shareId}};
  return shareRecords(std::move(spec), "command", records);
}

bool HXConnector::getProfileSettings(RecordList& records) {
  return shareRecords(sharePost("getProfileSettings", "/core/getprofilesettings",
                                "Harbex::HXConnector::getProfileSettingsNot authenticated."),
                      "profilesettings", records);
}

// Reports the outcome twice: as the return value and, on failure, as a text in outMessage. That
// text comes from the refusal without a log-in, from the reply's status record or from a caught
// exception.
bool HXConnector::sendShareToEmail(std::string from, std::string toemailid, std::string sharename,
                                   std::string sharelocation, std::string url, std::string message,
                                   std::string publicshare, std::string replyto, std::string userid,
                                   std::string& outMessage) {
  RequestSpec spec =
      sharePost("sendShareToEmail", "/core/sendsharetoemail",
                "Harbex::HXConnector::sendShareToEmailNot authenticated. Cannot send email");
  spec.timeoutSeconds = 300;
  spec.outMessage = &outMessage;
  // Placed in outMessage when the connector is not logged in; no request is sent then.
  spec.notAuthenticatedOut = "Failed: No Authentication to send email";
  // toemailid is copied while the other strings are moved, because both callbacks below still read
  // it when the reply or an exception arrives.
  spec.form = {{"from", std::move(from)},
               {"toemailid", toemailid},
               {"sharename", std::move(sharename)},
               {"sharelocation", std::move(sharelocation)},
               {"url", std::move(url)},
               {"message", std::move(message)},
               {"publicshare", std::move(publicshare)},
               {"replyto", std::move(replyto)},
               {"userid", std::move(userid)}};
  spec.recordTag = "emailstatus";
  spec.onRecords = [&](const HXXmlHandler& handler) {
    return emailStatusResult(handler, toemailid, outMessage);
  };
  spec.onException = [&](std::exception_ptr error) {
    const std::string display = transfer::describe(error).display;
    logger().error("Harbex::HXConnector::sendShareToEmail" + display);
    outMessage = "Failed to send email to new user : " + toemailid + display;
  };
  return runRequest(spec);
}

bool HXConnector::getUserAccessForShare(const std::string& shareId, RecordList& records,
                                        RecordList& metas) {
  RequestSpec spec =
      sharePost("getUserAccessForShare", "/core/getuseraccessforshare",
                "Not authenticated. Cannot get users access for share id:" + shareId);
  spec.form = {{"shareid", shareId}};
  // The meta maps are wanted here as well, unlike in the group variant below.
  return shareRecords(std::move(spec), "user", records, &metas);
}

bool HXConnector::getGroupAccessForShare(const std::string& shareId, RecordList& records) {
  RequestSpec spec =
      sharePost("getGroupAccessForShare", "/core/getgroupaccessforshare",
                "Not authenticated. Cannot get group access for share id: " + shareId);
  spec.form = {{"shareid", shareId}};
  return shareRecords(std::move(spec), "group", records);
}

bool HXConnector::getPrivateURLForEmail(const std::string& shareId, std::string& text) {
  RequestSpec spec =
      sharePost("getPrivateURLForEmail", "/core/getprivateurlforemail",
                "Not authenticated. Cannot get private URL for email for share id: " + shareId);
  spec.form = {{"shareid", shareId}};
  return shareText(std::move(spec), text);
}

bool HXConnector::getShareForId(const std::string& shareId, RecordList& records) {
  RequestSpec spec = sharePost("getShareForId", "/core/getshareforid",
                               "Not authenticated. Cannot get share for id: " + shareId);
  spec.form = {{"shareid", shareId}};
  return shareRecords(std::move(spec), "share", records);
}

bool HXConnector::getShareActivityForShare(const std::string& shareId, RecordList& records) {
  RequestSpec spec = sharePost("getShareActivityForShare", "/core/getshareactivityforshare",
                               "Not authenticated. Cannot get share for id: " + shareId);
  spec.form = {{"shareid", shareId}};
  return shareRecords(std::move(spec), "shareactivity", records);
}

bool HXConnector::getShareForPath(const std::string& path, RecordList& records) {
  RequestSpec spec = sharePost("getShareForPath", "/core/getshareforpath",
                               "Not authenticated. Cannot get share for path: " + path);
  spec.form = {{"path", path}};
  return shareRecords(std::move(spec), "share", records);
}

// The one GET among these methods: it starts from the POST spec and overrides the method and the
// path. link changes only when the reply reports success.
bool HXConnector::getSharedLink(const std::string& shareLocation, std::string& link) {
  RequestSpec spec = sharePost("getSharedLink", "/core/getsharedlink",
                               "Not authenticated. Cannot get share for path: " + shareLocation);
  spec.method = Poco::Net::HTTPRequest::HTTP_GET;
  // The location travels in the query, so it must be encoded here by hand: "/a b" becomes
  // "sharelocation=%2Fa%20b".
  spec.path = "/core/getsharedlink?sharelocation=" + uriEncode(shareLocation);
  // The traced line has a space where the real target has "?sharelocation=".
  spec.traceBeforeSend = getServerURL() + "/core/getsharedlink " + uriEncode(shareLocation);
  spec.recordTag = "command";
  spec.onRecords = [&](const HXXmlHandler& handler) {
    const RecordList records = handler.getRecordList();
    // Catches an empty list as well as several records; front() below needs at least one.
    if (records.size() != 1) {
      logger().error(
          "Harbex::HXConnector::getSharedLink : Unexpected XML response. More than the expected "
          "records received!");
      return false;
    }
    // The reference stays valid because the local list keeps the record alive until the reader
    // returns.
    const Record& record = *records.front();
    auto field = [&record](const char* name) { return recordField(record, name); };
    if (field("result") == "1") {
      // An empty message is accepted too: with result 1 the link then becomes an empty string.
      link = field("message");
      return true;
    }
    logger().error("Harbex::HXConnector::getSharedLink: Get Share Link Failed...  result=" +
                   field("result") + " message: " + field("message"));
    return false;
  };
  return runRequest(spec);
}

bool HXConnector::getShares(RecordList& records) {
  return shareRecords(
      sharePost("getShares", "/core/getshares", "Not authenticated. Cannot retrieve shares."),
      "share", records);
}

bool HXConnector::getUploadForm(const std::string& shareId, std::string& text) {
  RequestSpec spec =
      sharePost("getUploadForm", "/core/getuploadform", "Not authenticated. Cannot Share");
  spec.form = {{"shareid", shareId}};
  return shareText(std::move(spec), text);
}

bool HXConnector::getUrlForEmail(const std::string& shareId, const std::string& shareName,
                                 std::string& text) {
  RequestSpec spec = sharePost(
      "getUrlForEmail", "/core/geturlforemail",
      "Not authenticated. Cannot get url for shareid: " + shareId + " name: " + shareName);
  // The fields are sent in the order listed, here "shareid=7&sharename=my%20share" for id 7 and
  // "my share".
  spec.form = {{"shareid", shareId}, {"sharename", shareName}};
  return shareText(std::move(spec), text);
}

bool HXConnector::leaveShare(const std::string& path, RecordList& records) {
  RequestSpec spec = sharePost("leaveShare", "/core/leaveshare", "Not authenticated.");
  spec.form = {{"path", path}};
  return shareRecords(std::move(spec), "command", records);
}

bool HXConnector::searchGroups(RecordList& records) {
  return shareRecords(sharePost("searchGroups", "/core/searchgroups", "Not authenticated."),
                      "group", records);
}

}  // namespace Harbex
