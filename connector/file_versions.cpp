// The earlier versions of a file: list, delete, download and make live.
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Stopwatch.h>

#include <sstream>

#include "connector/hx_connector.h"
#include "connector/transfer_common.h"

namespace Harbex {

namespace {

std::string timingLine(const std::string& member, const std::string& folder,
                       const std::string& name, const Poco::Stopwatch& watch) {
  return std::string(kConnectorLogName) + member + " : [" + folder + "/" + name +
         "] :  Elapsed time = " + transfer::secondsText(transfer::elapsedMicros(watch)) + " secs";
}

}  // namespace

bool HXConnector::getVersions(const std::string& folder, const std::string& name, RecordList& metas,
                              RecordList& records, std::string& message) {
  Poco::Stopwatch watch;
  watch.start();
  bool pastLogin = false;
  RequestSpec spec;
  spec.member = "getVersions";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/getversions";
  spec.timeoutSeconds = 300;
  spec.notAuthenticatedLog = "Not authenticated. Cannot get file versions";
  spec.notAuthenticatedOut = "Failed: No Authentication to get file versions";
  spec.outMessage = &message;
  spec.form = {{"filepath", folder}, {"filename", name}};
  spec.prepare = [&pastLogin](Poco::Net::HTTPRequest&) { pastLogin = true; };
  spec.recordTag = "version";
  spec.onRecords = [&](const HXXmlHandler& handler) {
    metas = handler.getMetaList();
    records = handler.getRecordList();
    return true;
  };
  spec.onException = [&](std::exception_ptr error) {
    const std::string display = transfer::describe(error).display;
    logger().error("Harbex::HXConnector::getVersions" + display);
    message = "Failed getVersions for: " + folder + " " + name + display;
  };
  const bool result = runRequest(spec);
  if (pastLogin) logger().information(timingLine("getVersions", folder, name, watch));
  return result;
}

bool HXConnector::downloadVersionedFile(const std::string& folder, const std::string& name,
                                        const std::string& fileId, const std::string& localPath,
                                        std::string& message) {
  Poco::Stopwatch watch;
  watch.start();
  bool timed = false;
  RequestSpec spec;
  spec.member = "downloadVersionedFile";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/downloadversionedfile";
  spec.timeoutSeconds = 300;
  spec.notAuthenticatedLog = "Not authenticated. Cannot download file version";
  spec.notAuthenticatedOut = "Failed: No Authentication to download file version";
  spec.outMessage = &message;
  spec.form = {{"filepath", folder}, {"filename", name}, {"fileid", fileId}};
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response, Poco::Net::HTTPSession&) {
    timed = saveFileReply(
        in, response, "downloadVersionedFile", localPath,
        "Failed: Got Server Unauthorized Error. No Authentication to Download File", message);
    return timed;
  };
  spec.onException = [&](std::exception_ptr error) {
    const std::string display = transfer::describe(error).display;
    logger().error("Harbex::HXConnector::downloadVersionedFile" + display);
    message = "Failed downloadVersion for: " + folder + "/" + name + display;
    timed = true;
  };
  const bool result = runRequest(spec);
  if (timed) logger().information(timingLine("downloadVersionedFile", folder, name, watch));
  return result;
}

bool HXConnector::versionCommand(const std::string& member, const std::string& path,
                                 const std::string& notAuthenticated,
                                 const std::string& successWords, const std::string& failureOut,
                                 const std::string& folder, const std::string& name,
                                 const std::string& fileId, std::string& message) {
  const std::string logName = kConnectorLogName + member;
  Poco::Stopwatch watch;
  watch.start();
  bool timed = false;
  RequestSpec spec;
  spec.member = member;
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = path;
  spec.timeoutSeconds = 300;
  spec.notAuthenticatedLog = "Not authenticated. Cannot " + notAuthenticated;
  spec.notAuthenticatedOut = "Failed: No Authentication to " + notAuthenticated;
  spec.outMessage = &message;
  spec.form = {{"filepath", folder}, {"filename", name}, {"fileid", fileId}};
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse&, Poco::Net::HTTPSession&) {
    const std::string body = transfer::readAll(in);
    logger().trace(logName + " : DATA = " + body);
    std::istringstream copy(body);
    HXXmlHandler handler("command");
    parseReply(copy, handler);
    const RecordList records = handler.getRecordList();
    timed = true;
    if (records.size() != 1) {
      // No answer to the command is no success.
      logger().error(logName + " : Unexpected reply: " + std::to_string(records.size()) +
                     " command records");
      return false;
    }
    const Record& record = *records.front();
    const auto result = record.find("result");
    if (result != record.end() && result->second == "1") {
      logger().trace(folder + "/" + name + " : " + successWords);
      timed = false;
      return true;
    }
    const auto text = record.find("message");
    message = text != record.end() ? text->second : std::string();
    lastErrorMessage = message;
    return true;  // a refusal is told by the message, which callers read
  };
  spec.onException = [&](std::exception_ptr error) {
    const std::string display = transfer::describe(error).display;
    logger().error(logName + display);
    message = failureOut + folder + "/" + name + display;
    timed = true;
  };
  const bool result = runRequest(spec);
  if (timed) logger().information(timingLine(member, folder, name, watch));
  return result;
}

bool HXConnector::deleteVersion(const std::string& folder, const std::string& name,
                                const std::string& fileId, std::string& message) {
  return versionCommand("deleteVersion", "/core/deleteversion", "delete file version",
                        "delete version successful!", "Failed deleteVersion for: ", folder, name,
                        fileId, message);
}

bool HXConnector::makeFileVersionLive(const std::string& folder, const std::string& name,
                                      const std::string& fileId, std::string& message) {
  return versionCommand("makeFileVersionLive", "/core/makeversionlive", "make file version live",
                        "make live version successful!", "Failed make live verrsion for: ", folder,
                        name, fileId, message);
}

}  // namespace Harbex
