// Who may use a share and how: profile search, public access, users and groups with their
// rights, passwords, share settings and link, the server's time stamp and DRM access. The
// record-list members hand the reply's records over unread: a refusal by the server still
// returns true, and the caller finds the `command` record with its result and message.
#include <cstdint>
#include <sstream>

#include "connector/hx_connector.h"
#include "connector/transfer_common.h"

namespace Harbex {

namespace {

constexpr char kSetAccessRefused[] = "Not authenticated. Set allow public access failed.";

// The leading integer of `text` as a formatted stream extraction reads it: white space skipped,
// reading stopped at the first character that cannot continue the number, 0 without one, the
// nearest 32-bit limit beyond the range.
std::int32_t leadingInt32(const std::string& text) {
  std::istringstream in(text);
  std::int32_t value = 0;
  in >> value;
  return value;
}

}  // namespace

bool HXConnector::shareCommand(const char* member, const char* path,
                               std::vector<std::pair<std::string, std::string>> form,
                               RecordList& records) {
  RequestSpec spec = sharePost(member, path, kSetAccessRefused);
  spec.form = std::move(form);
  return shareRecords(std::move(spec), "command", records);
}

bool HXConnector::searchProfile(const std::string& filter, RecordList& records) {
  RequestSpec spec = sharePost("searchProfile", "/core/searchprofiles", "Not authenticated.");
  spec.form = {{"filter", filter}};
  return shareRecords(std::move(spec), "profile", records);
}

bool HXConnector::setAllowPublicAccess(const std::string& shareId, int allowPublicAccess,
                                       int allowPublicUpload, int allowPublicViewOnly,
                                       int allowPublicUploadOnly, RecordList& records) {
  return shareCommand("setAllowPublicAccess", "/core/setallowpublicaccess",
                      {{"shareid", shareId},
                       {"allowpublicaccess", std::to_string(allowPublicAccess)},
                       {"allowpublicupload", std::to_string(allowPublicUpload)},
                       {"allowpublicviewonly", std::to_string(allowPublicViewOnly)},
                       {"allowpublicuploadonly", std::to_string(allowPublicUploadOnly)}},
                      records);
}

bool HXConnector::addUserToShare(const std::string& shareId, const std::string& userId,
                                 RecordList& records) {
  return shareCommand("addUserToShare", "/core/addusertoshare",
                      {{"userid", userId}, {"shareid", shareId}}, records);
}

bool HXConnector::addGroupToShare(const std::string& shareId, const std::string& groupId,
                                  RecordList& records) {
  return shareCommand("addGroupToShare", "/core/addgrouptoshare",
                      {{"groupid", groupId}, {"shareid", shareId}}, records);
}

bool HXConnector::deleteUserFromShare(const std::string& shareId, const std::string& userId,
                                      RecordList& records) {
  return shareCommand("deleteUserFromShare", "/core/deleteuserfromshare",
                      {{"userid", userId}, {"shareid", shareId}}, records);
}

bool HXConnector::deleteGroupFromShare(const std::string& shareId, const std::string& groupId,
                                       RecordList& records) {
  return shareCommand("deleteGroupFromShare", "/core/deletegroupfromshare",
                      {{"groupid", groupId}, {"shareid", shareId}}, records);
}

bool HXConnector::setUserAccessForShare(const std::string& shareId, const std::string& userId,
                                        const std::string& /*unsent*/, const std::string& write,
                                        const std::string& share, const std::string& sync,
                                        const std::string& download, RecordList& records) {
  return shareCommand("setUserAccessForShare", "/core/setuseraccessforshare",
                      {{"shareid", shareId},
                       {"userid", userId},
                       {"download", download},
                       {"share", share},
                       {"sync", sync},
                       {"write", write}},
                      records);
}

bool HXConnector::setGroupAccessForShare(const std::string& shareId, const std::string& groupId,
                                         const std::string& /*unsent*/, const std::string& write,
                                         const std::string& share, const std::string& sync,
                                         const std::string& download, RecordList& records) {
  return shareCommand("setGroupAccessForShare", "/core/setgroupaccessforshare",
                      {{"shareid", shareId},
                       {"groupid", groupId},
                       {"download", download},
                       {"share", share},
                       {"sync", sync},
                       {"write", write}},
                      records);
}

bool HXConnector::removeUserFromShare(const std::string& shareId, const std::string& userId,
                                      RecordList& records) {
  return shareCommand("removeUserFromShare", "/core/deleteuserfromshare",
                      {{"shareid", shareId}, {"userid", userId}}, records);
}

bool HXConnector::getRandomPassword(RecordList& records) {
  RequestSpec spec = sharePost("getRandomPassword", "/core/getrandompassword",
                               "Not authenticated. Cannot retrieve shares.");
  spec.method = Poco::Net::HTTPRequest::HTTP_GET;
  spec.timeoutSeconds = 120;
  spec.traceBeforeSend = getServerURL() + spec.path;
  spec.logStatus = true;
  return shareRecords(std::move(spec), "command", records);
}

bool HXConnector::updateShare(const std::string& shareId, const std::string& sharePassword,
                              const std::string& shareName, bool passwordFlag, bool notifyFlag,
                              const std::string& shareSizeLimit, const std::string& maxDownloads,
                              const std::string& validityPeriod, RecordList& metas) {
  RequestSpec spec = sharePost("updateShare", "/app/pelmoraplus/updateshare",
                               "Not authenticated. Cannot update share.");
  spec.timeoutSeconds = 120;
  spec.form = {{"shareid", shareId},
               {"sharename", shareName},
               {"hidenotifications", notifyFlag ? "0" : "1"},
               {"sharesizelimit", std::to_string(leadingInt32(shareSizeLimit))},
               {"maxdownloads", maxDownloads}};
  auto logged = spec.form;
  if (passwordFlag) {
    spec.form.emplace_back("sharepassword", sharePassword);
    logged.emplace_back("sharepassword", "");  // the password stays out of the log
  }
  if (!validityPeriod.empty()) {
    spec.form.emplace_back("validityperiod", validityPeriod + " 12:00:00");
    logged.push_back(spec.form.back());
  }
  spec.bodyLog = getServerURL() + spec.path + " " + formBody(logged, true);
  spec.recordTag = "command";
  spec.onRecords = [&metas](const HXXmlHandler& handler) {
    metas = handler.getMetaList();
    return true;
  };
  return runRequest(spec);
}

bool HXConnector::requestCustomShareURL(const std::string& shareId, const std::string& oldLink,
                                        const std::string& newLink, RecordList& records) {
  RequestSpec spec = sharePost("requestCustomShareURL", "/core/updatesharelink", kSetAccessRefused);
  spec.form = {{"shareid", shareId}, {"oldsharelink", oldLink}, {"newsharelink", newLink}};
  spec.bodyLog = "";
  const std::string line = getServerURL() + spec.path + " " + formBody(spec.form, true);
  spec.prepare = [this, line](Poco::Net::HTTPRequest&) { logger().error(line); };
  return shareRecords(std::move(spec), "command", records);
}

bool HXConnector::getSharePassword(const std::string& shareId, RecordList& records) {
  RequestSpec spec = sharePost("getSharePassword", "/core/getsharepassword",
                               "Not authenticated. Cannot get share password.");
  spec.timeoutSeconds = 120;
  spec.form = {{"shareid", shareId}};
  spec.bodyLog = getServerURL() + spec.path;
  spec.logStatus = true;
  return shareRecords(std::move(spec), "command", records);
}

bool HXConnector::getServerTs(std::string& timeStamp) {
  RequestSpec spec = sharePost("getServerTs", "/core/serverts", "");
  spec.method = Poco::Net::HTTPRequest::HTTP_GET;
  spec.requireLogin = false;
  spec.traceBeforeSend = getServerURL() + spec.path;
  spec.onStatus = [](const Poco::Net::HTTPResponse& response) -> std::optional<bool> {
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) return false;
    return std::nullopt;
  };
  spec.readBody = [&timeStamp](std::istream& in, const Poco::Net::HTTPResponse&, Poco::Net::HTTPSession&) {
    timeStamp = transfer::readAll(in);
    return true;
  };
  return runRequest(spec);
}

bool HXConnector::getDrmAccess(const std::string& body, RecordList& records) {
  RequestSpec spec = sharePost("getDrmAccess", "/core/drmaccess", "");
  spec.requireLogin = false;
  spec.version = Poco::Net::HTTPMessage::HTTP_1_0;
  spec.timeoutSeconds = 0;  // the HTTP client's own
  spec.traceBeforeSend = configValue("url") + spec.path;
  spec.logStatus = true;
  spec.onException = loginExceptionHandler(false);
  spec.prepare = [&body](Poco::Net::HTTPRequest& request) {
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    request.setContentType("application/x-www-form-urlencoded");
  };
  spec.writeBody = [&body](std::ostream& out, Poco::Net::HTTPSession&) {
    out << body;
    return static_cast<bool>(out);
  };
  spec.recordTag = "drm";
  spec.onRecords = [&records](const HXXmlHandler& handler) {
    records = handler.getRecordList();
    return true;
  };
  return runRequest(spec);
}

}  // namespace Harbex
