// Folder listings, file records and lock records.
#include <Poco/InflatingStream.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Stopwatch.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "connector/hx_connector.h"
#include "connector/transfer_common.h"
#include "connector/uri_encoding.h"

namespace Harbex {

namespace {

// Reads the reply through a gzip decompressor when its Content-Encoding is exactly "gzip". A body
// of a declared length is read in large blocks past the reply's stream.
template <typename Read>
bool readListing(std::istream& in, const Poco::Net::HTTPResponse& response,
                 Poco::Net::HTTPSession& session, Read read) {
  std::optional<transfer::BodyStream> direct;
  if (transfer::hasLengthBody(response)) {
    direct.emplace(in, session, static_cast<std::uint64_t>(response.getContentLength64()));
  }
  std::istream& body = direct ? *direct : in;
  if (response.get("Content-Encoding", "") == "gzip") {
    Poco::InflatingInputStream inflated(body, Poco::InflatingStreamBuf::STREAM_GZIP);
    return read(static_cast<std::istream&>(inflated));
  }
  return read(body);
}

}  // namespace

bool HXConnector::getFileList(const std::string& path, RecordList& records, RecordList& metas,
                              std::string& message, int showHidden, bool hx, bool fileState) {
  Poco::Stopwatch watch;
  watch.start();
  bool pastLogin = false;
  RequestSpec spec;
  spec.member = "getFileList";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/getfilelist";
  spec.timeoutSeconds = 300;
  spec.notAuthenticatedLog = "Not authenticated. Cannot get File list";
  spec.notAuthenticatedOut = "Failed: No Authentication to get filelist";
  spec.outMessage = &message;
  spec.form = {{"path", uriEncode(path)}, {"showhidden", std::to_string(showHidden)}};
  if (hx) spec.form.emplace_back("hx", "1");
  if (fileState) spec.form.emplace_back("filestate", "1");
  spec.encodeForm = false;
  spec.prepare = [&pastLogin](Poco::Net::HTTPRequest& request) {
    pastLogin = true;
    request.set("Accept-Encoding", "gzip");
  };
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response,
                      Poco::Net::HTTPSession& session) {
    return readListing(in, response, session, [&](std::istream& body) {
      HXXmlHandler handler("entry");
      parseReply(body, handler);
      records = handler.getRecordList();
      metas = handler.getMetaList();
      return true;
    });
  };
  spec.onException = [this, &message](std::exception_ptr error) {
    logger().error("Harbex::HXConnector::getFileList : Exception: " +
                   transfer::describe(error).display);
    message = "Trouble retrieving file list.";
  };
  const bool result = runRequest(spec);
  const std::uint64_t micros = transfer::elapsedMicros(watch);
  if (pastLogin && static_cast<float>(micros) / 1000000.0f > 2.0f) {
    logger().information("Harbex::HXConnector::getFileList : [" + path +
                         "] :  Elapsed time = " + transfer::secondsText(micros) + " secs");
  }
  return result;
}

bool HXConnector::getFileListStr(const std::string& path, std::string& xml, std::string& message,
                                 int showHidden, bool hx) {
  RequestSpec spec;
  spec.member = "getFileListStr";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/getfilelist";
  spec.timeoutSeconds = 300;
  spec.notAuthenticatedLog = "Not authenticated. Cannot get File list";
  spec.notAuthenticatedOut = "Failed: No Authentication to get filelist";
  spec.outMessage = &message;
  spec.form = {{"path", uriEncode(path)}, {"showhidden", std::to_string(showHidden)}};
  if (hx) spec.form.emplace_back("hx", "1");
  spec.encodeForm = false;
  spec.prepare = [](Poco::Net::HTTPRequest& request) { request.set("Accept-Encoding", "gzip"); };
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response,
                      Poco::Net::HTTPSession& session) {
    return readListing(in, response, session, [&](std::istream& body) {
      xml = transfer::readAll(body);
      return true;
    });
  };
  spec.onException = [this, &message](std::exception_ptr error) {
    const std::string display = transfer::describe(error).display;
    logger().error("Harbex::HXConnector::getFileListStr" + display);
    message = "Failed getFileList: " + display;
  };
  return runRequest(spec);
}

bool HXConnector::fileRecordRequest(const char* member, const std::string& path, const char* tag,
                                    RecordPtr& record) {
  RequestSpec spec;
  spec.member = member;
  spec.path = path;
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog = "Not authenticated. Cannot get File info";
  spec.exceptionSeparator = "";
  spec.recordTag = tag;
  spec.onRecords = [&record](const HXXmlHandler& handler) {
    const RecordList list = handler.getRecordList();
    if (list.size() != 1) return false;
    record = list.front();
    return true;
  };
  return runRequest(spec);
}

bool HXConnector::getFileInfo(const std::string& path, RecordPtr& record) {
  return fileRecordRequest("getFileInfo", "/core/fileinfo?file=" + uriEncode(path), "entry",
                           record);
}

bool HXConnector::getFileLockInfo(const std::string& path, RecordPtr& record) {
  return fileRecordRequest("getFileLockInfo", "/core/getfilelockinfo?path=" + uriEncode(path),
                           "filelockinfo", record);
}

}  // namespace Harbex
