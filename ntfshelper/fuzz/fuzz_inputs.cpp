#include "ntfshelper/fuzz/fuzz_inputs.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NullChannel.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ntfshelper/helper_context.h"
#include "ntfshelper/helper_server.h"
#include "ntfshelper/helper_settings.h"
#include "ntfshelper/request_handlers.h"
#include "ntfshelper/sync/fs_sync_db.h"
#include "ntfshelper/sync/hx_web_client.h"
#include "os/testing/fake_access_check.h"
#include "os/testing/fake_file_security.h"
#include "os/testing/fake_share_lock.h"
#include "pkg/fuzzing/bson_input.h"
#include "pkg/fuzzing/http_exchange.h"
#include "pkg/fuzzing/input_file.h"
#include "pkg/fuzzing/invariant.h"

namespace hx::ntfs::fuzz {
namespace {

using hx::fuzz::Check;

// The helper's front over scripted rights, owners and locks, made once for the process: it is
// the same server for every request, as in the service.
struct Front {
  Front() {
    settings.helperKey = "k3y";
    access.AddAccount("ann", 1000);
    access.Grant("/srv/a.txt", "ann", 0x00120089);
    locks = std::make_unique<Helper::HXLockManager>(share);
    rights = std::make_unique<NtfsRights>(access, security, false);
    context = std::make_unique<HelperContext>(settings, PathMap{{"/ext", "/srv"}}, *locks, *rights);
    auto* params = new Poco::Net::HTTPServerParams;
    params->setTimeout(Poco::Timespan(10, 0));
    params->setKeepAlive(false);
    // Its threads come from a pool of its own that is never torn down: the process's default
    // pool would wait for the server's idle thread at the end of the process.
    server = std::make_unique<Poco::Net::HTTPServer>(
        new RequestHandlerFactory(*context), *new Poco::ThreadPool(2, 16),
        Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)), params);
    server->start();
  }

  HelperSettings settings;
  hx::os::testing::FakeAccessCheck access;
  hx::os::testing::FakeFileSecurity security;
  hx::os::testing::FakeShareLock share;
  std::unique_ptr<Helper::HXLockManager> locks;
  std::unique_ptr<NtfsRights> rights;
  std::unique_ptr<HelperContext> context;
  std::unique_ptr<Poco::Net::HTTPServer> server;
};

Front& TheFront() {
  static Front* front = new Front;  // lives to the end of the process, as the service's does
  return *front;
}

// The production front over the same context, made once for the process and stopped at its
// end, before the process's default thread pool (which its connection threads come from) would
// wait for them.
HelperServer* helperServer = nullptr;

HelperServer& TheHelperServer() {
  static HelperServer* server = [] {
    helperServer = startHelperServer(*TheFront().context, "127.0.0.1", 0).release();
    std::atexit([] { helperServer->stop(); });
    return helperServer;
  }();
  return *server;
}

Poco::Logger& QuietLogger() {
  Poco::Logger& logger = Poco::Logger::get("hx.fuzz.ntfs.settings");
  logger.setChannel(new Poco::NullChannel);
  logger.setLevel(Poco::Message::PRIO_TRACE);
  return logger;
}

}  // namespace

void Requests(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  hx::fuzz::CheckStatusLine(
      hx::fuzz::ExchangeHttp(TheFront().server->socket().address().port(), request));
}

void FrontRequests(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  for (std::size_t limit : {std::size_t{64}, std::size_t{4096}}) {
    const bool whole = requestArrived(request, 16, limit);
    for (std::size_t n = 0; n < request.size(); n += 1 + n / 4) {
      if (requestArrived(request.substr(0, n), 16, limit)) {
        Check(whole, "a head that has arrived stays arrived as more bytes come");
        break;
      }
    }
  }
  hx::fuzz::CheckStatusLine(hx::fuzz::ExchangeHttp(TheHelperServer().port(), request));
}

void Settings(const std::uint8_t* data, std::size_t size) {
  const std::string file = hx::fuzz::WriteInputFile("ntfs_settings", ".ini", data, size);
  Poco::Logger& logger = QuietLogger();
  HelperSettings settings;
  loadHelperSettings(file, settings, logger);
  PathMap map;
  loadPathMap(file, map, logger);
  (void)loadRealtimeSettings(file, logger);
  for (const char* path : {"/", "/ext/a.txt", "C:/data/x", "\\\\server\\share\\dir", ""})
    (void)mapRequestPath(path, map);
  for (const auto& entry : map) {
    (void)mapRequestPath(entry.first, map);
    (void)mapRequestPath(entry.first + "/x/" + entry.second, map);
  }
}

void PushReply(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  std::string type = "untouched", message = "untouched";
  bool accepted = false;
  if (!HXWebClient::parseCommandReply(reply, type, accepted, message))
    Check(type == "untouched" && message == "untouched" && !accepted,
          "a refused reply leaves the command's fields");
}

void SyncDocuments(const std::uint8_t* data, std::size_t size) {
  bson_t doc;
  if (!hx::fuzz::ReadBson(data, size, doc)) return;
  const hx::mongo::DocumentView view(&doc);
  (void)Nelvor::Sync::siteFromDocument(view);
  const Nelvor::Sync::PathMapping map{{"C:/data", "/srv/data"}, {"/ext", "D:\\ext"}};
  if (auto folder = Nelvor::Sync::externalFromDocument(view, "site", "https://h", map)) {
    Check(folder->virtualPath.starts_with("/EXTERNAL/") &&
              folder->database == "nelvorsyncdb_site" &&
              folder->localPath.find('/') == std::string::npos,
          "an external folder lies under /EXTERNAL with a local path in backslashes");
  }
  try {
    Check(Nelvor::Sync::recordFromDocument(view, "/EXTERNAL/P") != nullptr, "a record is made");
  } catch (const Poco::SyntaxException&) {
    // an id that is not a UUID text
  }
}

}  // namespace hx::ntfs::fuzz
