#include "platform/util/file_download_activity.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Thread.h>
#include <Poco/URI.h>

#include <fstream>
#include <vector>

#include "pkg/compat/compat.h"
#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/allowed_paths.h"
#include "platform/util/caught_exception.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {

Poco::Logger& log() { return Poco::Logger::get("FileDownloadActivity"); }

// The pause while nothing limits the download.
constexpr long kDefaultPause = 200;
// Characters URI-encoded in the name beyond those POCO encodes.
constexpr const char* kReservedInName = "#:?/\\$@!^&*()-;'><=+";

bool isProfileLoggedIn() {
  System::UserManager* um = Nelvor::UserManager();
  return um != nullptr && um->getProfileManager()->isProfileLoggedIn();
}

}  // namespace

FileDownloadActivity::FileDownloadActivity(std::shared_ptr<Data::Message> request,
                                           const std::string& filePath,
                                           const std::string& downloadName)
    : activity_(this, &FileDownloadActivity::run),
      request_(std::move(request)),
      filePath_(filePath),
      downloadName_(downloadName),
      sleep_([](long milliseconds) { Poco::Thread::sleep(milliseconds); }) {}

FileDownloadActivity::~FileDownloadActivity() {
  activity_.stop();
  activity_.wait();
}

long FileDownloadActivity::pause() const {
  System::UserManager* um = Nelvor::UserManager();
  const unsigned int limit = um != nullptr ? um->getNetworkManager()->networkSpeedLimit() : 0;
  if (limit == 0 || request_->getAuthKey().authLocation() == Data::AuthKey::AUTH_LOCATION_LOCAL) {
    return kDefaultPause;
  }
  return static_cast<long>(512'000'000.0 / limit);
}

std::string FileDownloadActivity::dispositionField() const {
  std::string name = downloadName_;
  Data::VariantRow& http = (*request_)["HTTPRequest"];
  if (http.hasField("HTTPUserAgent") &&
      http["HTTPUserAgent"].getString().find("MSIE") != std::string::npos) {
    name.clear();
    Poco::URI::encode(downloadName_, kReservedInName, name);
  }
  return disposition_ + "; filename=\"" + name + "\"";
}

void FileDownloadActivity::run() {
  try {
    if (!isAllowedFile(filePath_)) return;
    const long pauseMs = pause();
    const std::string path = nativePath(filePath_);
    Poco::File file(path);
    if (!file.exists()) return;
    const std::uint64_t size = file.getSize();
    std::ifstream in(hx::compat::Utf8Path(path), std::ios::binary);
    if (!in) return;
    const std::string disposition = dispositionField();

    std::vector<char> buffer(kPieceSize);
    std::uint64_t sent = 0;
    std::uint64_t left = size;
    int pieceNumber = 1;
    while (sent != size) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceSize));
      if (length == 0) break;
      if (!in.read(buffer.data(), static_cast<std::streamsize>(length))) break;

      auto piece = MessageUtil::createNewMessage("SyncProxyService", "SYNC");
      (*piece)["SyncProxyService"]["Token"] = (*request_)["SyncProxyService"]["Token"];
      MessageUtil::addHTTPResponse(piece, 200, "application/octet-stream");
      Data::VariantRow& response = (*piece)["HTTPResponse"];
      response["Content-Disposition"] = Data::VariantField(disposition);
      response["TransferEncoding"] = Data::VariantField("chunked");
      (*piece)["SyncProxyService"]["PieceNum"] =
          Data::VariantField(length == left ? -1 : pieceNumber);
      piece->setRawData(buffer.data(), length);
      Nelvor::Dispatcher()->postMessage(piece);
      sent += length;
      left -= length;
      ++pieceNumber;

      if (activity_.isStopped()) break;
      sleep_(pauseMs);
      if (activity_.isStopped() || !isProfileLoggedIn()) break;
    }
  } catch (...) {
    logCaughtException(log(), "Nelvor::Util::FileDownloadActivity::run");
  }
}

}  // namespace Nelvor::Util
