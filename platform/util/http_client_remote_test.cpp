/*
 * Exercises the HTTP client at three levels: static helpers that need no network, requests to a
 * scripted TLS server, and a plain request through a recording proxy. A server test builds a
 * FakeAccountService, installs it so that its CA counts as trusted, scripts an answer under an
 * operation name and sends a request whose "op" field picks that answer. The requests the server
 * recorded then show what was really sent. The client's time-out is static, so the test that
 * shortens it does so through a guard object that puts it back.
 */
#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/misc/settings.h"
#include "platform/testing/account_service.h"
#include "platform/testing/http_proxy.h"
#include "platform/util/http_client.h"

namespace Nelvor::Util {
namespace {

using hx::testing::FakeAccountService;
using Reply = FakeAccountService::Reply;

// The client's time-out, shortened for one test and restored after it.
class ShortTimeout {
 public:
  // A Timespan built from one number counts microseconds, so 300 ms is passed as 300000.
  explicit ShortTimeout(int millis) { HTTPClient::setTimeout(Poco::Timespan(millis * 1000)); }
  // The zero span brings back the default. Doing this in the destructor covers an early return
  // from a failed assertion too, which would otherwise leave the short time-out to later tests.
  ~ShortTimeout() { HTTPClient::setTimeout(Poco::Timespan()); }
};

TEST(HTTPClientTest, TlsFollowsTheSchemeInAnyCase) {
  // The fourth row has "https" in its host, path and query but not as its scheme, so a plain text
  // search of the URL would fail it.
  const struct {
    const char* url;
    bool forced;
    bool tls;
  } kCases[] = {
      {"https://host.invalid/a", false, true},
      {"HTTPS://host.invalid/a", false, true},
      {"Https://host.invalid:8443/", false, true},
      {"http://https.invalid/https?x=https", false, false},
      {"http://host.invalid/", true, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(HTTPClient::usesTls(Poco::URI(c.url), c.forced), c.tls) << c.url;
  }
}

TEST(HTTPClientTest, RequestTargetIsThePathAndQueryOrASlash) {
  EXPECT_EQ(HTTPClient::requestTarget(Poco::URI("https://h.invalid")), "/");
  EXPECT_EQ(HTTPClient::requestTarget(Poco::URI("https://h.invalid/a/b.php?op=x&id=y")),
            "/a/b.php?op=x&id=y");
}

// Encoding goes byte by byte: the two UTF-8 bytes of one accented letter give two escapes,
// "%C3%A9". A space becomes "%20", not "+", and "%" itself becomes "%25".
TEST(HTTPClientTest, EncodeValueLeavesOnlyLettersDigitsAndUnreservedMarks) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"Az09-_.~", "Az09-_.~"},
      {"a+b@example.invalid", "a%2Bb%40example.invalid"},
      {"x&op=y", "x%26op%3Dy"},
      {"#:?/\\$!^*();'><,%\"[]{}|`",
       "%23%3A%3F%2F%5C%24%21%5E%2A%28%29%3B%27%3E%3C%2C%25%22%5B%5D%7B%7D%7C%60"},
      {"a b\tc", "a%20b%09c"},
      {"\xC3\xA9\x7F", "%C3%A9%7F"},
  };
  for (const auto& c : kCases) EXPECT_EQ(HTTPClient::encodeValue(c.in), c.out) << c.in;
}

TEST(HTTPClientTest, SessionsUseTheUrlsPortAndTheTimeOut) {
  // Making a session sends nothing, so a host name that cannot be resolved is good enough here.
  auto https = HTTPClient::makeSession(Poco::URI("HTTPS://h.invalid/x"));
  EXPECT_EQ(https->getPort(), 443);
  EXPECT_EQ(https->getTimeout().totalSeconds(), 10);
  auto http = HTTPClient::makeSession(Poco::URI("http://h.invalid:8080/x"));
  EXPECT_EQ(http->getPort(), 8080);
  EXPECT_THROW(HTTPClient::makeSession(Poco::URI("/relative/only")), Poco::Exception);
}

TEST(HTTPClientTest, TheBuiltInAccountServiceIsUnderTheReservedDomain) {
  const Poco::URI uri(Misc::Config::kDefaultDSBaseURL);
  EXPECT_EQ(uri.getScheme(), "https");
  EXPECT_TRUE(uri.getHost().ends_with(".invalid")) << uri.getHost();
  // The fake service answers under the same path as the built-in URL, so the other tests use a
  // realistic target.
  EXPECT_EQ(uri.getPath(), FakeAccountService::kPath);
}

TEST(HTTPClientTest, GetReadsTheWholeAnswerOverVerifiedTls) {
  FakeAccountService service;
  service.install();
  const std::string big(100000, 'x');  // many blocks
  service.reply("big", Reply::text(big, "text/plain"));
  // Error statuses are answers like any other: get() returns them with their bodies and throws
  // only when no complete answer arrives.
  service.reply("missing", Reply::httpStatus(404, "gone"));
  service.reply("broken", Reply::httpStatus(500, "<html>oops</html>"));

  auto reply = HTTPClient::get(service.url() + "?op=big&id=a%26b");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/plain");
  EXPECT_EQ(reply.body, big);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].method, "GET");
  // "%26" has to reach the server still encoded; decoded too early it would split the field,
  // leaving "a" as the id.
  EXPECT_EQ(service.requests()[0].field("id"), "a&b");

  reply = HTTPClient::get(service.url() + "?op=missing");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "gone");
  reply = HTTPClient::get(service.url() + "?op=broken");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "<html>oops</html>");
  EXPECT_EQ(HTTPClient::get(service.url() + "?op=unscripted").status, 404);
}

TEST(HTTPClientTest, ForcedTlsIgnoresAnHttpScheme) {
  FakeAccountService service;
  service.install();
  service.reply("ping", Reply::envelope("ping", 1, "pong"));
  // The same http URL is used twice, so only the forceTls option decides between success and
  // failure.
  const std::string url =
      "http://localhost:" + std::to_string(service.port()) + FakeAccountService::kPath + "?op=ping";
  EXPECT_EQ(HTTPClient::get(url, {.forceTls = true}).status, 200);
  EXPECT_THROW(HTTPClient::get(url), Poco::Exception);  // plain HTTP to a TLS port
}

TEST(HTTPClientTest, PostFormSendsAUrlEncodedBodyWithItsLength) {
  FakeAccountService service;
  service.install();
  service.reply("recoverprofile", Reply::envelope("recoverprofile", 1, "token"));
  Poco::Net::HTMLForm form;
  // The "+" checks the encoding: sent as it is, it would be read back as a space. The "&" and "="
  // in the next value would likewise break the form into extra fields.
  form.add("email", "a+b@example.invalid");
  form.add("note", "one two&three=four");
  form.add("op", "recoverprofile");
  auto reply = HTTPClient::postForm(service.url(), form);
  EXPECT_EQ(reply.status, 200);
  // Stops the test here when nothing was recorded, since the next line indexes the first request.
  ASSERT_EQ(service.requests().size(), 1u);
  const auto seen = service.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, FakeAccountService::kPath);
  EXPECT_EQ(seen.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.field("email"), "a+b@example.invalid");
  EXPECT_EQ(seen.field("note"), "one two&three=four");
}

TEST(HTTPClientTest, RefusesServersThatFailVerification) {
  const struct {
    FakeAccountService::Cert cert;
    const char* what;
  } kCases[] = {
      {FakeAccountService::Cert::kSelfSigned, "self-signed"},
      {FakeAccountService::Cert::kOtherSigned, "signed by an untrusted CA"},
      {FakeAccountService::Cert::kWrongHost, "for another host"},
      {FakeAccountService::Cert::kExpired, "expired"},
  };
  for (const auto& c : kCases) {
    FakeAccountService service(c.cert);
    service.install();
    service.reply("ping", Reply::envelope("ping", 1, "pong"));
    EXPECT_THROW(HTTPClient::get(service.url() + "?op=ping"), Poco::Exception) << c.what;
    // The refusal comes before the request is sent, so the server must have recorded nothing.
    EXPECT_TRUE(service.requests().empty()) << c.what;
  }
}

TEST(HTTPClientTest, RefusesAServerWhoseCaIsNotTrusted) {
  FakeAccountService service;  // not installed: its CA is not in the trust store
  service.reply("ping", Reply::envelope("ping", 1, "pong"));
  EXPECT_THROW(HTTPClient::get(service.url() + "?op=ping"), Poco::Exception);
  EXPECT_TRUE(service.requests().empty());
}

TEST(HTTPClientTest, ASilentServerEndsInATimeOut) {
  FakeAccountService service;
  service.install();
  service.reply("wait", Reply::silence());
  ShortTimeout shortTimeout(300);
  EXPECT_THROW(HTTPClient::get(service.url() + "?op=wait"), Poco::TimeoutException);
  // The request did arrive, so the time-out struck while waiting for the answer and not while
  // connecting.
  EXPECT_EQ(service.requests("wait").size(), 1u);
}

TEST(HTTPClientTest, RequestsGoThroughTheProfilesProxy) {
  HTTPClient::Reply reply;
  std::vector<std::string> seen;
  {
    hx::testing::RecordingProxy proxy("proxied");
    EXPECT_NO_THROW(reply = HTTPClient::get("http://updates.invalid/list.xml?x=1"));
    // The targets are copied out while the proxy still exists; the checks run after it is gone.
    seen = proxy.targets();
  }
  EXPECT_EQ(reply.body, "proxied");
  // A proxy is given the absolute URL, with the default port 80 written out, instead of only
  // "/list.xml?x=1".
  EXPECT_EQ(seen, std::vector<std::string>{"http://updates.invalid:80/list.xml?x=1"});
}

}  // namespace
}  // namespace Nelvor::Util
