#include "connector/fuzz/fuzz_inputs.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "connector/bandwidth_limiter.h"
#include "connector/hx_connector.h"
#include "connector/hx_default_cfg.h"
#include "connector/hx_xml_handler.h"
#include "connector/nelvor_xml_parser.h"
#include "connector/reply_headers.h"
#include "connector/testing/raw_reply_server.h"
#include "os/testing/fake_system_info.h"
#include "pkg/fuzzing/input_file.h"
#include "pkg/fuzzing/invariant.h"
#include "platform/util/bounded_read.h"

namespace hx::connector::fuzz {
namespace {

using hx::fuzz::Check;

std::string Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The longest log line a download may write: a refused body is cut to a few KiB, and the
// longest header value the HTTP library reads is 8 KiB; the member's own texts and the local
// path come on top.
constexpr std::size_t kLongestLogLine = Nelvor::Util::kMaxLoggedBodyBytes + 8192 + 1024;

// Keeps the length of the longest line logged since the last take.
class LineLengthChannel : public Poco::Channel {
 public:
  void log(const Poco::Message& message) override {
    longest_ = std::max(longest_.load(), message.getText().size());
  }
  std::size_t take() { return longest_.exchange(0); }

 private:
  std::atomic<std::size_t> longest_{0};
};

// What the HTTP library itself reads from the reply: its last head, and its body unless reading
// it failed.
struct LibraryReading {
  std::optional<Poco::Net::HTTPResponse> head;  // none when no head could be read
  std::optional<std::string> body;              // none when the body could not be read
};

LibraryReading readLikeTheLibrary(int port) {
  LibraryReading reading;
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setTimeout(Poco::Timespan(10, 0));
  try {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    reading.head = response;
    std::string body;
    Poco::StreamCopier::copyToString(in, body);
    if (!in.bad()) reading.body = std::move(body);
  } catch (const Poco::Exception&) {
  }
  return reading;
}

std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), {}};
}

// The scratch folder of this process's downloads, removed at its exit.
struct ScratchFolder {
  ScratchFolder()
      : path(std::filesystem::temp_directory_path() /
             ("hx_download_fuzz." + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

void XmlReplies(const std::uint8_t* data, std::size_t size) {
  const std::string text = Text(data, size);
  for (const char* tag : {"entry", "share", "command", "meta"}) {
    Harbex::HXXmlHandler handler(tag);
    std::istringstream in(text);
    try {
      Harbex::parseReply(in, handler);
    } catch (const Poco::Exception&) {
    }
    for (const auto& list : {handler.getRecordList(), handler.getMetaList()})
      for (const auto& record : list) Check(record != nullptr, "every record is there");
    std::istringstream again(text);
    (void)Harbex::NelvorXmlParser().parseNelvorXML(tag, again);
  }
}

void PropertyList(const std::uint8_t* data, std::size_t size) {
  const std::string file = hx::fuzz::WriteInputFile("plist", ".plist", data, size);
  hx::os::testing::FakeSystemInfo system;
  Harbex::DefaultCfgSource source;
  source.sourceKind = 1;
  source.system = &system;
  source.plistFile = file;
  const Harbex::HXDefaultCfg cfg(source);
  std::vector<std::string> keys;
  cfg.getKeys(keys);
  for (const std::string& key : keys) (void)cfg.getExpandedValue(key);
}

void ReplyHeaders(const std::uint8_t* data, std::size_t size) {
  Poco::Net::HTTPResponse response;
  std::istringstream in(Text(data, size));
  std::vector<Poco::Net::HTTPCookie> cookies;
  try {
    response.read(in);
    cookies = Harbex::replyCookies(response);
  } catch (const Poco::Exception&) {
    return;  // the client refuses the reply before anything of it is kept
  }
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/core/getsystemstatus");
  request.set("User-Agent", "HxFuzz");
  Harbex::setSessionCookies(request, cookies);
  Check(request.has(Poco::Net::HTTPRequest::COOKIE) == !cookies.empty(),
        "a Cookie header exactly when there are cookies");
  std::ostringstream head;
  request.write(head);
  Poco::Net::HTTPRequest back;
  std::istringstream again(head.str());
  try {
    back.read(again);
  } catch (const Poco::Exception&) {
    hx::fuzz::Broken("the request with the session cookies reads back");
  }
  Check(back.size() == request.size() && back.getURI() == request.getURI(),
        "the cookies add no header of their own");

  if (!response.has("Location")) return;
  const std::string location = response.get("Location");
  for (const char* server : {"http://127.0.0.1:8080/hx", "https://files.example"}) {
    const bool https = Poco::URI(server).getScheme() == "https";
    try {
      const Harbex::RedirectTarget target = Harbex::redirectTarget(server, location);
      if (target.sendCookies) {
        const Poco::URI to(target.url);
        Check(to.getHost() == Poco::URI(server).getHost() && (!https || to.getScheme() == "https"),
              "the cookies go only to the server's host, never from https down");
      }
    } catch (const Poco::Exception&) {
      // a location that is no URI: the download fails with the library's error
    }
    try {
      if (auto adopted = Harbex::lanServerUrl(server, location))
        Check(!https || Poco::URI(*adopted).getScheme() == "https", "a LAN address keeps https");
    } catch (const Poco::Exception&) {
    }
  }
}

void DownloadReplies(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // Never destroyed: its thread serves until the process ends.
  static auto& server = *new Harbex::testing::RawReplyServer;
  static ScratchFolder scratch;
  static LineLengthChannel* lines = [] {
    Poco::AutoPtr<LineLengthChannel> channel(new LineLengthChannel);
    Poco::Logger& root = Poco::Logger::get("root");
    root.setChannel(channel);
    root.setLevel(Poco::Message::PRIO_TRACE);
    return channel.get();
  }();
  enum Member { kToFile, kFile, kFileFrom, kVersioned };
  const auto member = static_cast<Member>(data[0] & 3);
  const bool limited = (data[0] & 4) != 0;
  const bool canceled = (data[0] & 8) != 0;
  const bool older = (data[0] & 16) != 0;
  const std::int64_t firstByte = member == kFileFrom ? std::int64_t{data[1]} * 2 : -1;
  const std::string reply = Text(data + 2, size - 2);
  const std::string serverUrl = server.url();
  server.serve(reply);

  // The last head as the library reads it: a redirect that leads away from this server is not
  // followed here.
  const LibraryReading library = readLikeTheLibrary(server.port());
  const int status = library.head ? static_cast<int>(library.head->getStatus()) : 0;
  if ((member == kFile || member == kFileFrom) && status == 302 && library.head->has("Location")) {
    try {
      const Poco::URI to(Harbex::redirectTarget(serverUrl, library.head->get("Location")).url);
      if (to.getHost() != "127.0.0.1" || to.getPort() != server.port()) return;
    } catch (const Poco::Exception&) {
      // not followed: the member fails before it connects
    }
  }

  const std::filesystem::path file = scratch.path / "download.bin";
  std::string before;
  if (older) {
    for (int i = 0; i < 300; ++i) before += static_cast<char>('a' + i % 26);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
  }
  auto map = std::make_shared<Harbex::ConfigMap>(Harbex::ConfigMap{{"url", serverUrl}});
  Harbex::HXConnector connector(Harbex::ConnectorConfig{
      .configMaps = {map}, .clientName = "HxFuzz", .cookies = {{"sid", "fuzz"}}});
  Harbex::BandwidthLimiter& limiter = Harbex::BandwidthLimiter::instance();
  if (limited) {
    limiter.setMaxBWLimitForDownload(1 << 20);
    limiter.refillDownloadBudgetTo(std::int64_t{1} << 40);
  }
  Poco::Event cancel;
  if (canceled) cancel.set();
  const std::string unset = "\x01unset";
  std::string message = unset;
  (void)lines->take();
  bool saved = false;
  switch (member) {
    case kToFile:
      saved = connector.downloadToFile("/core/download?x=1", file.string(), message);
      break;
    case kFile:
    case kFileFrom:
      saved = connector.downloadFile("/docs", "a.bin", file.string(), message, "", &cancel,
                                     firstByte, -1);
      break;
    case kVersioned:
      saved = connector.downloadVersionedFile("/docs", "a.bin", "7", file.string(), message);
      break;
  }
  if (limited) {
    limiter.setMaxBWLimitForDownload(-1);
    limiter.refillDownloadBudget();
  }
  Check(lines->take() <= kLongestLogLine, "a log line holds at most a few KiB of the reply");
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path))
    Check(entry.path() == file, "nothing but the download's file appears in the folder");

  const std::string after = fileBytes(file);
  // Whether the member hands the body to the save: a followed redirect is refused in the end,
  // for this server answers it with the same redirect.
  const bool redirect = status == 302 && library.head->has("Location");
  const bool accepted = member == kFileFrom ? status == 206
                        : member == kFile
                            ? status == 200 || status == 206 || (status == 302 && !redirect)
                            : status == 200 || status == 206;
  if (saved) {
    Check(accepted, "only an accepted status is saved");
    Check(library.body.has_value(), "a body the library cannot read is never saved");
    Check(message == unset ||
              (limited && message == "Bandwidth limits not used, since content length not "
                                     "present in HTTP response header"),
          "a save leaves the message alone but for the note of an unused limit");
    std::string want = *library.body;
    if (firstByte != -1) {
      const std::string first = std::to_string(firstByte) + "-";
      const std::string range = library.head->get("Content-Range", "bytes " + first);
      Check(Poco::icompare(range.substr(0, 6), "bytes ") == 0 && range.substr(6).starts_with(first),
            "a resumed save holds the range from its first byte");
      // The body over the older file from the first byte on; an empty one changes nothing.
      want = before;
      if (!library.body->empty()) {
        const auto at = static_cast<std::size_t>(firstByte);
        want.resize(std::max(want.size(), at + library.body->size()));
        want.replace(at, library.body->size(), *library.body);
      }
    }
    Check(after == want, "a save leaves exactly the reply's body at its offset");
  } else {
    // A 403 to downloadFile hands its body over as the message.
    if (status != 403 || member == kToFile || member == kVersioned) {
      Check(message != unset, "every failure says why");
    } else if (library.body) {
      Check(message == (library.body->empty() ? "Failed: File Access Forbidden." : *library.body),
            "a forbidden download says what the server said");
    }
    if (!accepted) Check(after == before, "a refused status leaves the older file as it was");
    if (firstByte != -1) {
      const std::size_t kept = std::min(before.size(), static_cast<std::size_t>(firstByte));
      Check(after.compare(0, kept, before, 0, kept) == 0,
            "a failed resume keeps what lies before its first byte");
    } else if (accepted && library.body) {
      // Refused before the file was opened (an impossible length), or cut short.
      Check(after == before || library.body->compare(0, after.size(), after) == 0,
            "a failed save keeps the older file or a beginning of the body");
    }
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace hx::connector::fuzz
