// Uploads: one multipart POST per file, or one per chunk of the file.
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Stopwatch.h>

#include "connector/bandwidth_limiter.h"
#include "connector/hx_connector.h"
#include "connector/transfer_common.h"
#include "connector/uri_encoding.h"
#include "pkg/compat/compat.h"

namespace Harbex {

namespace {

constexpr char kMultipartType[] =
    "multipart/form-data; boundary=---------------------------248221545120005";

// A reply accepts the upload when it is a 200 whose body holds "Succeeded" or "OK"; any other
// status is a refusal whatever its body says.
bool accepted(const Poco::Net::HTTPResponse& response, const std::string& body) {
  return response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK &&
         (body.find("Succeeded") != std::string::npos || body.find("OK") != std::string::npos);
}

void logStatus(Poco::Logger& log, const std::string& logName,
               const Poco::Net::HTTPResponse& response) {
  const int status = static_cast<int>(response.getStatus());
  if (status == 401) {
    log.error(logName + " : Invalid Credentials : " + std::to_string(status) + " : ");
  } else if (status != 200) {
    log.error(logName + " : Bad HTTP Status : " + std::to_string(status) + " : ");
  }
}

}  // namespace

bool HXConnector::uploadFile(const std::string& folder, const std::string& localPath,
                             std::string& message, const std::string& appName,
                             const std::string& remoteName) {
  const std::string logName = std::string(kConnectorLogName) + "uploadFile";
  Poco::Stopwatch watch;
  watch.start();
  std::string fileName, ignored;
  splitPath(remoteName.empty() ? localPath : remoteName, fileName, ignored);
  const std::string head = transfer::partHead(fileName);
  const std::string tail = transfer::partTail();
  std::uint64_t size = 0;

  RequestSpec spec;
  spec.member = "uploadFile";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/upload";
  spec.timeoutSeconds = 120;
  spec.keepAlive = true;
  spec.notAuthenticatedLog = logName + " : Not authenticated. Cannot upload file";
  spec.notAuthenticatedOut = "Failed: No Authentication to Upload File";
  spec.outMessage = &message;
  spec.catchAll = true;
  spec.prepare = [&](Poco::Net::HTTPRequest& request) {
    logger().trace(logName + " : Upload file [" + localPath + "] to [" + folder + "]");
    Poco::File file(localPath);  // a missing file throws: nothing is sent
    size = file.getSize();
    request.setURI("/upload?appname=" + appName + "&path=" + uriEncode(folder) +
                   "&expandzip=0&date=" + formatUtcTimeForUrl(file.getLastModified().utcTime()) +
                   "&overwrite=1&filesize=" + std::to_string(size));
    request.setContentType(kMultipartType);
    request.setKeepAlive(true);
    request.setChunkedTransferEncoding(false);
    request.setContentLength64(static_cast<Poco::Int64>(head.size() + size + tail.size()));
  };
  spec.writeBody = [&](std::ostream& out, Poco::Net::HTTPSession& session) {
    out << head;
    std::ifstream in(hx::compat::Utf8Path(localPath), std::ios::binary);
    if (!in.is_open()) {
      message = "Failed: Opening File for upload";
      return false;
    }
    std::uint64_t copied = 0;
    if (BandwidthLimiter::instance().getMaxBWLimitForUpload() == -1) {
      copied = transfer::sendStreamBytes(in, out, session, size);
    } else {
      for (std::uint64_t remaining = size; remaining != 0;) {
        try {
          const std::int64_t granted = BandwidthLimiter::instance().reserveBW_upload(
              static_cast<std::int64_t>(remaining), -1);
          if (granted <= 0) continue;
          const auto pass =
              transfer::sendStreamBytes(in, out, session, static_cast<std::uint64_t>(granted));
          copied += pass;
          remaining -= pass;
          if (pass < static_cast<std::uint64_t>(granted)) break;  // the file or socket failed
        } catch (const Poco::Exception& e) {
          logger().error(logName + ": Excception occured during upload of file :  " + localPath +
                         "Exception Details - " + e.displayText());
          throw;
        }
      }
    }
    // A body shorter than its declared length would leave the server waiting for the rest until
    // its time-out: the request ends here instead, its connection dropped with the session.
    if (copied < size) {
      if (!out) throw Poco::WriteFileException("upload of " + localPath);
      throw Poco::ReadFileException(localPath);
    }
    out << tail;
    return true;
  };
  spec.readBody = [&](std::istream& in, const Poco::Net::HTTPResponse& response, Poco::Net::HTTPSession&) {
    logStatus(logger(), logName, response);
    const std::string body = transfer::readAll(in);
    logger().trace(logName + " : Response String : [" + body + "]");
    if (!accepted(response, body)) {
      message = removeCRLF(body);
      return false;
    }
    logger().debug(logName + " : File " + localPath + " with size: " + std::to_string(size) +
                   " uploaded successfully ");
    const std::uint64_t micros = transfer::elapsedMicros(watch);
    logger().information(logName + " Elapsed time = " + transfer::secondsText(micros) +
                         " secs, Size = " + std::to_string(size) +
                         ", Speed=" + formatTransferSpeed(size, micros));
    return true;
  };
  spec.onException = [&](std::exception_ptr error) {
    const transfer::Caught caught = transfer::describe(error);
    if (caught.kind == transfer::Caught::kLibrary) {
      logger().error(logName + " : [" + caught.display + "] with message [" + caught.message + "]");
      message = "Failed: " + caught.display;
    } else {
      logger().error(logName + " Unknown Exception");
      message = "Failed: Unknown Exception";
    }
  };
  return runRequest(spec);
}

int HXConnector::uploadProgressOf(const std::string& key) const {
  std::lock_guard lock(uploadProgressMutex);
  const auto it = uploadProgress.find(key);
  return it != uploadProgress.end() ? it->second : -1;
}

bool HXConnector::chunkedUploadFile(const std::string& folder, const std::string& localPath,
                                    std::string& message, Poco::Event& cancel, std::string appName,
                                    std::int64_t chunkSize, std::string date,
                                    std::string sourcePath) {
  const std::string logName = std::string(kConnectorLogName) + "chunkedUploadFile";
  Poco::Stopwatch watch;
  watch.start();
  std::string fileName, ignored;
  splitPath(sourcePath.empty() ? localPath : sourcePath, fileName, ignored);

  if (configMap0() == nullptr || !loggedIn) {
    logger().error(logName + " : Not authenticated. Cannot upload file");
    message = "Failed: No Authentication to Upload File";
    return false;
  }
  logger().trace(logName + " : chunked Upload file [" + localPath + "] to [" + folder + "]");

  // The three kinds of exception, caught around each chunk and around the whole call.
  auto onException = [&](std::exception_ptr error) {
    const transfer::Caught caught = transfer::describe(error);
    switch (caught.kind) {
      case transfer::Caught::kLibrary:
        logger().error(logName + " : [" + caught.display + "] with message [" + caught.message +
                       "]");
        message = "Failed: " + caught.display;
        break;
      case transfer::Caught::kStandard:
        logger().error(logName + " Exception [" + caught.display + "] caught ");
        message = "Failed: " + caught.display;
        break;
      case transfer::Caught::kOther:
        logger().error(logName + " Unknown Exception");
        message = "Failed: Unknown Exception";
        break;
    }
  };
  std::string key;
  auto setProgress = [&](int percent) {
    std::lock_guard lock(uploadProgressMutex);
    uploadProgress[key] = percent;
  };
  auto eraseProgress = [&] {
    if (key.empty()) return;
    std::lock_guard lock(uploadProgressMutex);
    uploadProgress.erase(key);
  };

  bool result = true;
  try {
    std::int64_t total = 0;
    Poco::File local(localPath);
    if (local.exists()) {
      total = static_cast<std::int64_t>(local.getSize());
      if (date.empty()) {
        const Poco::File stamped(sourcePath.empty() ? localPath : sourcePath);
        date = formatUtcTimeForUrl(stamped.getLastModified().utcTime());
      }
    }
    std::ifstream in(hx::compat::Utf8Path(localPath), std::ios::binary);
    if (!in.good()) {
      message = "Failed: Opening File for upload";
      return false;
    }
    const bool limited = BandwidthLimiter::instance().getMaxBWLimitForUpload() != -1;
    std::int64_t remaining = total, offset = 0;
    for (;;) {
      if (cancel.tryWait(0)) {
        logger().error(logName + " : upload canceled by user request...");
        message = "Canceled by user";
        result = false;
        break;
      }
      if (!sourcePath.empty() && !Poco::File(sourcePath).exists()) {
        logger().error(logName + " : upload aborted as original file already deleted from cache.");
        setLastErrorMessage("File upload aborted because original file is deleted");
        eraseProgress();
        return false;
      }
      if (remaining == 0) break;
      std::int64_t length = remaining < chunkSize ? remaining : chunkSize;
      key = folder + "/" + fileName;
      setProgress(static_cast<int>(offset * 100 / total));
      // The limit is read again for every chunk: one removed during the upload ends the pacing.
      if (limited && BandwidthLimiter::instance().getMaxBWLimitForUpload() != -1) {
        length =
            std::max<std::int64_t>(0, BandwidthLimiter::instance().reserveBW_upload(length, -1));
      }
      const bool complete = remaining - length == 0;
      if (complete) setProgress(100);
      logger().trace(logName + " : Chunk [" + std::to_string(offset) + "] to [" +
                     std::to_string(offset + length) + "] Complete: " + (complete ? "1" : "0"));

      const std::string head = transfer::partHead(fileName);
      const std::string tail = transfer::partTail();
      bool chunkAccepted = false;
      RequestSpec spec;
      spec.member = "chunkedUploadFile";
      spec.method = Poco::Net::HTTPRequest::HTTP_POST;
      spec.path = "/upload?appname=" + appName + "&path=" + uriEncode(folder) +
                  "&expandzip=0&offset=" + std::to_string(offset) +
                  "&complete=" + (complete ? "1" : "0") + "&date=" + date +
                  "&overwrite=1&filesize=" + std::to_string(total);
      spec.timeoutSeconds = 300;
      spec.catchAll = true;
      spec.notAuthenticatedLog = logName + " : Not authenticated. Cannot upload file";
      spec.notAuthenticatedOut = "Failed: No Authentication to Upload File";
      spec.outMessage = &message;
      spec.prepare = [&](Poco::Net::HTTPRequest& request) {
        request.setContentType(kMultipartType);
        request.setChunkedTransferEncoding(false);
        request.setContentLength64(static_cast<Poco::Int64>(head.size() + tail.size()) + length);
      };
      spec.writeBody = [&](std::ostream& out, Poco::Net::HTTPSession& session) {
        out << head;
        transfer::sendStreamBytes(in, out, session, static_cast<std::uint64_t>(length));
        out << tail;
        return true;
      };
      spec.readBody = [&](std::istream& reply, const Poco::Net::HTTPResponse& response, Poco::Net::HTTPSession&) {
        logStatus(logger(), logName, response);
        const std::string body = transfer::readAll(reply);
        logger().trace(logName + " : Response String : [" + body + "]");
        if (!accepted(response, body)) {
          message = removeCRLF(body);
          return false;
        }
        chunkAccepted = true;
        return true;
      };
      spec.onException = onException;
      if (!runRequest(spec) || !chunkAccepted) {
        result = false;
        break;
      }
      if (complete) {
        logger().debug(logName + " : File " + localPath + " with size " + std::to_string(total) +
                       " uploaded successfully ");
        const std::uint64_t micros = transfer::elapsedMicros(watch);
        logger().information(
            logName + " : " + key + " Elapsed time = " + transfer::secondsText(micros) +
            " secs, Size = " + std::to_string(total) +
            ", Speed=" + formatTransferSpeed(static_cast<std::uint64_t>(total), micros));
      }
      remaining -= length;
      offset += length;
    }
  } catch (...) {
    onException(std::current_exception());
    result = false;
  }
  eraseProgress();
  return result;
}

}  // namespace Harbex
