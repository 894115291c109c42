#include "connector/fuzz/fuzz_inputs.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <sstream>
#include <string>
#include <vector>

#include "connector/hx_default_cfg.h"
#include "connector/hx_xml_handler.h"
#include "connector/nelvor_xml_parser.h"
#include "connector/reply_headers.h"
#include "pkg/fuzzing/input_file.h"
#include "pkg/fuzzing/invariant.h"
#include "os/testing/fake_system_info.h"

namespace hx::connector::fuzz {
namespace {

using hx::fuzz::Check;

std::string Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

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

}  // namespace hx::connector::fuzz
