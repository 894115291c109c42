// Operations on one item of the server's file explorer: delete, rename, rename or move, copy,
// create a folder and ask whether a path exists. Each is one form POST under /app/explorer/
// answered by one `command` record.
#include <Poco/Logger.h>

#include "connector/hx_connector.h"
#include "connector/uri_encoding.h"

namespace Harbex {

HXConnector::RequestSpec HXConnector::explorerPost(const char* member, const char* path,
                                                   const char* notAuthenticated) const {
  RequestSpec spec;
  spec.member = member;
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = path;
  spec.timeoutSeconds = 120;
  spec.clearLastError = true;
  spec.notAuthenticatedLog = notAuthenticated;
  spec.logStatus = true;
  spec.recordTag = "command";
  return spec;
}

bool HXConnector::explorerRecord(const HXXmlHandler& handler, bool byMessage,
                                 const std::string& successText, const ExplorerFailure& failure,
                                 bool dumpOnCount) {
  Poco::Logger& log = logger();
  const RecordList records = handler.getRecordList();
  if (records.size() != 1) {
    log.error("Unexpected XML response. More than the expected records received!");
    if (dumpOnCount) handler.dumpData(&log);
    return false;
  }
  const Record& record = *records.front();
  const std::string result = recordField(record, "result");
  const std::string message = recordField(record, "message");
  if ((byMessage ? message : result) == "1") {
    log.trace(successText);
    return true;
  }
  const std::string line = failure.prefix + " result=" + result + " message: " + message;
  Poco::Message::Priority priority = failure.priority;
  // The server's code for this failure stands at the start of the message when it applies.
  if (failure.codeAtError && message.rfind("QRZT-01449", 0) != 0) {
    priority = Poco::Message::PRIO_INFORMATION;
  }
  log.log(Poco::Message(log.name(), line, priority));
  if (failure.storeMessage) lastErrorMessage = message;
  return false;
}

bool HXConnector::deleteRemoteFile(const std::string& path, const std::string& name) {
  RequestSpec spec = explorerPost("deleteRemoteFile", "/app/explorer/deletefile",
                                  "Not authenticated. Cannot get delete remote file");
  spec.form = {{"path", path}, {"name", name}};
  spec.onRecords = [&](const HXXmlHandler& handler) {
    return explorerRecord(handler, false,
                          "Delete of file " + name + " in folder " + path + " Successful!",
                          {"Harbex::HXConnector::deleteRemoteFile: Delete failed. "}, true);
  };
  return runRequest(spec);
}

bool HXConnector::renameRemoteFile(const std::string& path, const std::string& name,
                                   const std::string& newname) {
  RequestSpec spec = explorerPost("renameRemoteFile", "/app/explorer/renamefile",
                                  "Not authenticated. Cannot rename or move file");
  spec.version = Poco::Net::HTTPMessage::HTTP_1_0;
  spec.timeoutSeconds = 0;  // the HTTP client's own
  spec.form = {{"path", path}, {"name", name}, {"newname", newname}};
  // The configured URL, not a fixed one, then the body on its own line.
  spec.traceBeforeSend = configValue("url") + spec.path;
  spec.bodyLog = formBody(spec.form, true);
  spec.onException = loginExceptionHandler(false);
  spec.onRecords = [&](const HXXmlHandler& handler) {
    return explorerRecord(handler, false, "Rename Item Successful!",
                          {"Rename Item failed. ", Poco::Message::PRIO_TRACE, false, false}, false);
  };
  return runRequest(spec);
}

bool HXConnector::renameOrMoveRemoteFile(const std::string& fromname, const std::string& toname,
                                         bool overwrite) {
  RequestSpec spec = explorerPost("renameOrMoveRemoteFile", "/app/explorer/renameormove",
                                  "Not authenticated. Cannot rename or move file");
  spec.timeoutSeconds = 600;
  spec.form = {{"fromname", fromname}, {"toname", toname}};
  if (overwrite) spec.form.emplace_back("overwrite", "1");
  spec.onRecords = [&](const HXXmlHandler& handler) {
    return explorerRecord(
        handler, false, "Rename or Move of File " + fromname + " to " + toname + " Successful!",
        {"Harbex::HXConnector::renameOrMoveRemoteFile: Rename or Move failed. "}, true);
  };
  return runRequest(spec);
}

bool HXConnector::copyRemoteFile(const std::string& path, const std::string& name,
                                 const std::string& copyto) {
  RequestSpec spec = explorerPost("copyRemoteFile", "/app/explorer/copyfile",
                                  "Not authenticated. Cannot copy file");
  spec.form = {{"path", path}, {"name", name}, {"copyto", copyto}};
  spec.traceBeforeSend = getServerURL() + spec.path;
  spec.bodyLog = formBody(spec.form, true);
  spec.onRecords = [&](const HXXmlHandler& handler) {
    return explorerRecord(
        handler, false,
        "Copy  File " + name + " in folder " + path + " to " + copyto + " Successful!",
        {"Harbex::HXConnector::copyRemoteFile: Copy failed. ", Poco::Message::PRIO_TRACE}, false);
  };
  return runRequest(spec);
}

bool HXConnector::createRemoteFolder(const std::string& name, const std::string& path,
                                     std::string date) {
  RequestSpec spec = explorerPost("createRemoteFolder", "/app/explorer/createfolder",
                                  "Not authenticated. Cannot create remote folder");
  // The date goes as the caller made it; the other values are encoded here.
  spec.encodeForm = false;
  spec.form = {{"path", uriEncode(path)}, {"name", uriEncode(name)}, {"date", std::move(date)}};
  spec.onRecords = [&](const HXXmlHandler& handler) {
    return explorerRecord(handler, false,
                          "Folder " + name + " in Path " + path + " create Successful!",
                          {"Harbex::HXConnector::createRemoteFolder: Folder create failed. ",
                           Poco::Message::PRIO_ERROR, true, true},
                          false);
  };
  return runRequest(spec);
}

bool HXConnector::remoteFileExists(const std::string& file) {
  RequestSpec spec = explorerPost("remoteFileExists", "/app/explorer/fileexists",
                                  "Not authenticated. Cannot create remote folder");
  spec.form = {{"file", file}};
  spec.onRecords = [&](const HXXmlHandler& handler) {
    return explorerRecord(
        handler, true, "Remote " + file + " Exists!",
        {"Harbex::HXConnector::remoteFileExists: Remote Path Doesn't Exist. " + file}, false);
  };
  return runRequest(spec);
}

}  // namespace Harbex
