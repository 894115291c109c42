// Downloads into local files: a file of the user's storage (ranges, one redirect, cancel), any
// request URI of the server, and the custom log-in image.
#include <Poco/File.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Stopwatch.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "connector/hx_connector.h"
#include "connector/reply_headers.h"
#include "connector/transfer_common.h"
#include "connector/uri_encoding.h"
#include "platform/util/bounded_read.h"

namespace Harbex {

namespace {

constexpr char kUnauthorizedOut[] =
    "Failed: Got Server Unauthorized Error. No Authentication to Download File";
constexpr char kBadStatusOut[] = "Failed: Bad HTTP Status for Download File";

// The declared length of the body, -1 for none; chunking overrides a declared length.
std::int64_t replyLength(const Poco::Net::HTTPResponse& response) {
  return response.hasContentLength() && !response.getChunkedTransferEncoding()
             ? response.getContentLength64()
             : -1;
}

// Whether a partial reply holds the range from `first` on: a Content-Range, when there is one,
// begins there ("bytes <first>-...").
bool rangeStartsAt(const Poco::Net::HTTPResponse& response, std::int64_t first) {
  if (!response.has("Content-Range")) return true;
  const std::string& range = response.get("Content-Range");
  return Poco::icompare(range.substr(0, 6), "bytes ") == 0 &&
         range.substr(6).starts_with(std::to_string(first) + "-");
}

std::string rangeValue(std::int64_t first, std::int64_t last) {
  return "bytes=" + (first != -1 ? std::to_string(first) : std::string()) + "-" +
         (last != -1 ? std::to_string(last) : std::string());
}

}  // namespace

bool HXConnector::saveFileReply(std::istream& in, const Poco::Net::HTTPResponse& response,
                                const std::string& member, const std::string& localPath,
                                const std::string& unauthorizedOut, std::string& message) {
  const std::string logName = kConnectorLogName + member;
  const int status = static_cast<int>(response.getStatus());
  if (status == 401) {
    logger().error(logName + " : Invalid Credentials");
    transfer::drain(in);
    message = unauthorizedOut;
    return false;
  }
  if (status != 200 && status != 206) {
    logger().error(logName + " : Bad HTTP Status: " + std::to_string(status));
    transfer::drain(in);
    message = kBadStatusOut;
    return false;
  }
  return saveResponseToFile(in, localPath, -1, replyLength(response), message, nullptr);
}

bool HXConnector::downloadFile(const std::string& folder, const std::string& name,
                               const std::string& localPath, std::string& message,
                               const std::string& appName, Poco::Event* cancel,
                               std::int64_t firstByte, std::int64_t lastByte) {
  const std::string logName = std::string(kConnectorLogName) + "downloadFile";
  Poco::Stopwatch watch;
  watch.start();
  const bool ranged = firstByte != -1 || lastByte != -1;
  std::optional<std::string> location;

  // The status of a reply (the first or the redirected one): true/false when it settles the
  // call, nothing when its body is to be saved.
  auto settle = [&](std::istream& in, const Poco::Net::HTTPResponse& response,
                    bool redirected) -> std::optional<bool> {
    const int status = static_cast<int>(response.getStatus());
    if (status == 401) {
      logger().error(logName + " : Invalid Credentials");
      transfer::drain(in);
      message = kUnauthorizedOut;
      return false;
    }
    if (status == 403) {
      const std::string body = transfer::readAll(in);
      message = body.empty() ? "Failed: File Access Forbidden." : body;
      logger().error(logName + " : Forbidden Access" + Nelvor::Util::bodyForLog(message));
      return false;
    }
    if (status == 302 && !redirected && response.has("Location")) {
      location = response.get("Location");
      return std::nullopt;
    }
    // With a first byte only the asked-for range may go into the partial file.
    const bool accepted = firstByte != -1
                              ? status == 206 && rangeStartsAt(response, firstByte)
                              : (status == 200 || status == 206 || (status == 302 && !redirected));
    if (!accepted) {
      logger().error(logName + " : Bad HTTP Status: " + std::to_string(status));
      transfer::drain(in);
      message = kBadStatusOut;
      return false;
    }
    return std::nullopt;
  };
  auto onException = [&](std::exception_ptr error) {
    const transfer::Caught caught = transfer::describe(error);
    logger().error(logName + " : [" + caught.display + "] with message [" + caught.message + "]");
    message = "Failed:" + caught.display;
  };
  auto finish = [&](bool redirected) {
    const std::uint64_t micros = transfer::elapsedMicros(watch);
    const std::uint64_t size = Poco::File(localPath).getSize();
    if (redirected) {
      logger().information(logName + " : " + folder +
                           " Download time = " + transfer::secondsText(micros) +
                           " seconds, Speed=" + formatTransferSpeed(size, micros));
    } else {
      logger().information(logName + " : " + folder + "/" + name +
                           " Download time = " + transfer::secondsText(micros) +
                           " seconds, Size = " + std::to_string(size) +
                           "bytes Speed=" + formatTransferSpeed(size, micros));
    }
  };

  std::string uri =
      "/core/downloadfile?filepath=" + uriEncode(folder) + "&filename=" + uriEncode(name);
  if (!appName.empty()) uri += "&app=" + uriEncode(appName);
  uri += "&redirect=1";

  RequestSpec spec;
  spec.member = "downloadFile";
  spec.path = uri;
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog = logName + " : Not authenticated. Cannot get download file";
  spec.notAuthenticatedOut = "Failed: No Authentication to Download File";
  spec.outMessage = &message;
  spec.traceBeforeSend = logName + " : Downloading file [" + name + "] in path [" + folder +
                         "] to [" + localPath + "] HTTP Command: " + uri;
  spec.prepare = [&](Poco::Net::HTTPRequest& request) {
    if (ranged) request.set("Range", rangeValue(firstByte, lastByte));
  };
  spec.onException = onException;
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response,
                      Poco::Net::HTTPSession& session) {
    if (auto settled = settle(in, response, false)) return *settled;
    if (location) return false;  // followed below, once this session is released
    logger().trace(logName + " Begin saving to " + localPath +
                   " Size = " + std::to_string(replyLength(response)));
    if (!saveResponseToFile(in, localPath, firstByte, replyLength(response), message, cancel,
                            &session)) {
      return false;
    }
    finish(false);
    return true;
  };
  const bool result = runRequest(spec);
  if (!location) return result;

  // One redirect, on a session of its own. The session cookies go only to the server's own
  // host, and never from https down to http.
  logger().debug(logName + " : Download redirect to " + *location);
  RequestSpec follow = spec;
  try {
    const RedirectTarget target = redirectTarget(getServerURL(), *location);
    follow.url = target.url;
    follow.path = target.path;
    follow.sendCookies = target.sendCookies;
  } catch (const Poco::Exception&) {
    onException(std::current_exception());
    return false;
  }
  follow.traceBeforeSend.reset();
  follow.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response,
                        Poco::Net::HTTPSession& session) {
    if (auto settled = settle(in, response, true)) return *settled;
    if (!saveResponseToFile(in, localPath, firstByte, replyLength(response), message, cancel,
                            &session)) {
      return false;
    }
    finish(true);
    return true;
  };
  return runRequest(follow);
}

bool HXConnector::downloadToFile(const std::string& requestUri, const std::string& localPath,
                                 std::string& message) {
  RequestSpec spec;
  spec.member = "downloadToFile";
  spec.path = requestUri;  // trusted: sent as the caller gives it
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog = std::string(kConnectorLogName) +
                             "downloadToFile : Not authenticated. Cannot get download file";
  spec.notAuthenticatedOut = "Failed: No Authentication to Download File";
  spec.outMessage = &message;
  spec.onException = [this, &message](std::exception_ptr error) {
    const transfer::Caught caught = transfer::describe(error);
    logger().error("Harbex::HXConnector::downloadToFile : [" + caught.display + "] with message [" +
                   caught.message + "]");
    message = "Failed:" + caught.display;
  };
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response,
                      Poco::Net::HTTPSession&) {
    return saveFileReply(in, response, "downloadToFile", localPath, kUnauthorizedOut, message);
  };
  return runRequest(spec);
}

bool HXConnector::getCustomImage(const std::string& localPath, std::string& message) {
  RequestSpec spec;
  spec.member = "getCustomImage";
  spec.path = "/core/getcustomimage?type=login";
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog = std::string(kConnectorLogName) +
                             "getCustomImage : Not authenticated. Cannot get custom image file";
  spec.notAuthenticatedOut = "Failed: No Authentication to get custom image file";
  spec.outMessage = &message;
  spec.onException = [this, &message](std::exception_ptr error) {
    const transfer::Caught caught = transfer::describe(error);
    logger().error("Harbex::HXConnector::getCustomImage : [" + caught.display + "] with message [" +
                   caught.message + "]");
    message = "Failed:" + caught.display;
  };
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response,
                      Poco::Net::HTTPSession&) {
    return saveFileReply(
        in, response, "getCustomImage", localPath,
        "Failed: Got Server Unauthorized Error. No Authentication to get custom image file",
        message);
  };
  return runRequest(spec);
}

}  // namespace Harbex
