#include "fuzz/ntfshelper/fuzz_inputs.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NullChannel.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/invariant.h"
#include "fuzz/splits.h"
#include "ntfshelper/helper_context.h"
#include "ntfshelper/helper_settings.h"
#include "ntfshelper/request_handlers.h"
#include "os/testing/fake_access_check.h"
#include "os/testing/fake_file_security.h"
#include "os/testing/fake_share_lock.h"

namespace hx::ntfs::fuzz {
namespace {

using hx::fuzz::Check;
using hx::fuzz::Splits;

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

Poco::Logger& QuietLogger() {
  Poco::Logger& logger = Poco::Logger::get("hx.fuzz.ntfs.settings");
  logger.setChannel(new Poco::NullChannel);
  logger.setLevel(Poco::Message::PRIO_TRACE);
  return logger;
}

}  // namespace

void Requests(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  Front& front = TheFront();
  Poco::Net::StreamSocket socket(
      Poco::Net::SocketAddress("127.0.0.1", front.server->socket().address().port()));
  socket.setReceiveTimeout(Poco::Timespan(20, 0));
  Splits splits(request);
  try {
    for (std::string_view rest = request; !rest.empty();) {
      const std::size_t n = std::min(splits.Next(), rest.size());
      socket.sendBytes(rest.data(), static_cast<int>(n));
      rest.remove_prefix(n);
    }
    socket.shutdownSend();
  } catch (const Poco::Exception&) {
    // The front closed early (a request it refused before its end): its reply is still read.
  }
  std::string reply;
  char buf[4096];
  try {
    for (int n; (n = socket.receiveBytes(buf, sizeof buf)) > 0;) reply.append(buf, n);
  } catch (const Poco::TimeoutException&) {
    hx::fuzz::Broken("the front answers within 20 s");
  } catch (const Poco::Exception&) {
    return;  // reset by the front
  }
  // A status line: the version (the request's own, as the server library echoes it), a space
  // and a three-digit status.
  if (reply.empty()) return;
  const std::size_t space = reply.find(' ');
  Check(space != std::string::npos && reply.size() >= space + 4 &&
            std::isdigit(static_cast<unsigned char>(reply[space + 1])) &&
            std::isdigit(static_cast<unsigned char>(reply[space + 2])) &&
            std::isdigit(static_cast<unsigned char>(reply[space + 3])),
        "the front answers with a status line");
}

void Settings(const std::uint8_t* data, std::size_t size) {
  static const std::string file =
      (std::filesystem::temp_directory_path() / ("hx_ntfs_settings_fuzz." + std::to_string(::getpid()) + ".ini"))
          .string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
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

}  // namespace hx::ntfs::fuzz
