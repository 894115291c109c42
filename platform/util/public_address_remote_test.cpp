// registerNelvor against the loopback device directory, over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <string>

#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/data/variant.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/user_manager.h"
#include "platform/testing/device_directory.h"
#include "platform/util/checksums.h"
#include "platform/util/http_client.h"
#include "platform/util/public_address.h"

namespace Nelvor::Util {
namespace {

using hx::testing::FakeDeviceDirectory;
using Reply = FakeDeviceDirectory::Reply;
using Scheme = FakeDeviceDirectory::Scheme;

// Each test starts its own directory on this machine and passes its address to registerNelvor. The
// web access setting and the time-out of HTTPClient are not tied to one test, so TearDown puts
// them back.
class RegisterNelvorTest : public hx::testing::AppRootFixture {
 protected:
  void TearDown() override {
    // The setting is written before the base class takes the app root down, because it is reached
    // through the process-wide settings.
    Nelvor::Settings()->getConfigEx()->setValue("SSLAccess", Data::VariantField(false));
    // The time-out is static in HTTPClient, so the 300 ms that one test sets would outlive that
    // test without this call.
    HTTPClient::setTimeout(Poco::Timespan());
    AppRootFixture::TearDown();
  }
  // The lines that start with `prefix`.
  static std::vector<std::string> linesStarting(const hx::testing::LogCapture& log,
                                                const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : log.Lines()) {
      // Asking rfind to search from position 0 lets it match only at the very start of the line.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
};

// Each scheme gets two announcements: one with the defaults, one with private address, tag and web
// access over HTTPS. The directory keeps them in order of arrival, so requests[0] and requests[1]
// match the two calls.
TEST_F(RegisterNelvorTest, AnnouncesTheDeviceOverHttpAndHttps) {
  for (Scheme scheme : {Scheme::kHttp, Scheme::kHttps}) {
    SCOPED_TRACE(scheme == Scheme::kHttps ? "https" : "http");
    FakeDeviceDirectory directory(scheme);
    // A new capture for each scheme keeps the expected counts below at 2, one line for each call
    // of this pass.
    hx::testing::LogCapture log("");
    ASSERT_TRUE(registerNelvor(false, "", directory.url()));

    // This changes the announced "httpmode" only. Whether the exchange itself uses TLS follows
    // from directory.url().
    Nelvor::Settings()->getConfigEx()->setValue("SSLAccess", Data::VariantField(true));
    ASSERT_TRUE(registerNelvor(true, "office", directory.url()));
    // The second pass of the loop expects "0" for its first call, so the setting must be off again
    // here.
    Nelvor::Settings()->getConfigEx()->setValue("SSLAccess", Data::VariantField(false));

    const auto requests = directory.requests();
    // A fatal check, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    const auto& plain = requests[0];
    EXPECT_EQ(plain.method, "POST");
    EXPECT_EQ(plain.target, FakeDeviceDirectory::kPath);
    EXPECT_EQ(plain.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(plain.field("plugid"), getMacID());
    EXPECT_EQ(plain.field("plugprivateip"), "127.0.0.1");
    EXPECT_EQ(plain.field("httpport"), "8080");
    EXPECT_EQ(plain.field("httpmode"), "0");
    EXPECT_FALSE(plain.has("tag"));
    // Four fields are plugid, plugprivateip, httpport and httpmode, so nothing else was sent and
    // the empty tag was left out instead of being sent blank.
    EXPECT_EQ(plain.fields.size(), 4u);

    const auto& tagged = requests[1];
    // The expected address is read from the same cache, so the test does not depend on the network
    // of the machine it runs on.
    EXPECT_EQ(tagged.field("plugprivateip"),
              Nelvor::UserManager()->getNetworkManager()->getCachedPrivateIP());
    EXPECT_EQ(tagged.field("httpmode"), "1");
    EXPECT_EQ(tagged.field("tag"), "office");

    EXPECT_EQ(log.Count("Registering Nelvor " + getMacID()), 2);
    EXPECT_EQ(log.Count("--- Nelvor Plug Server Response: " +
                        Reply::envelope("init", 1, "Registered").body),
              2);
    EXPECT_EQ(log.Count("--- Nelvor Plug Registered OK: Registered"), 2);
  }
}

// Only result 1 counts as accepted: 0 and 2 both fail and log the message of the envelope. A body
// that is no envelope and a status other than 200 fail as well, each with its own expectation
// about the log.
TEST_F(RegisterNelvorTest, OnlyAnAcceptingEnvelopeCounts) {
  FakeDeviceDirectory directory(Scheme::kHttp);
  const struct {
    const char* what;
    Reply reply;
    const char* errorLine;  // nullptr: no error line
  } kCases[] = {
      {"refused", Reply::envelope("init", 0, "Bad ID"),
       "--- Nelvor Plug Registered Failed: Bad ID"},
      {"a third outcome", Reply::envelope("init", 2, "later"),
       "--- Nelvor Plug Registered Failed: later"},
      {"not an envelope", Reply::text("<html>welcome</html>"), nullptr},
      {"empty body", Reply::text(""), nullptr},
      {"404", Reply::httpStatus(404, "gone"), "Nelvor Plug Register failed with Bad HTTP Status"},
      {"500", Reply::httpStatus(500), "Nelvor Plug Register failed with Bad HTTP Status"},
  };
  for (const auto& c : kCases) {
    // One server serves all rows; the reply is exchanged before each call, and the capture made
    // after it sees the lines of this row only.
    directory.reply(c.reply);
    hx::testing::LogCapture log("");
    EXPECT_FALSE(registerNelvor(false, "", directory.url())) << c.what;
    EXPECT_TRUE(linesStarting(log, "--- Nelvor Plug Registered OK").empty()) << c.what;
    if (c.errorLine) {
      EXPECT_EQ(log.Count(c.errorLine), 1) << c.what;
    } else {
      // For a body that cannot be read as an envelope, neither a result line nor the bad status
      // line may appear.
      EXPECT_TRUE(linesStarting(log, "--- Nelvor Plug Registered").empty()) << c.what;
      EXPECT_TRUE(linesStarting(log, "Nelvor Plug Register failed").empty()) << c.what;
    }
  }
  // Another path of the same server.
  directory.reply(Reply::envelope("init", 1, "Registered"));
  // The accepting reply is set again, so it is the unknown path that makes this call fail.
  EXPECT_FALSE(registerNelvor(false, "", directory.url("/api/ip/other.php")));
}

// TLS follows the scheme of the address, not the word "https" anywhere in it.
TEST_F(RegisterNelvorTest, TlsIsChosenByTheScheme) {
  // The query puts "https" into an address whose scheme is http. Starting TLS because of it would
  // fail against this plain listener.
  FakeDeviceDirectory plain(Scheme::kHttp);
  EXPECT_TRUE(
      registerNelvor(false, "", plain.url(std::string(FakeDeviceDirectory::kPath) + "?via=https")));
  FakeDeviceDirectory secure(Scheme::kHttps);
  std::string upper = secure.url();
  // Five characters are the length of "https", so only the case of the scheme changes.
  upper.replace(0, 5, "HTTPS");
  EXPECT_TRUE(registerNelvor(false, "", upper));
  EXPECT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(secure.requests().size(), 1u);
}

// Each block builds one failure and lets its directory go before the next. The log must hold
// exactly one line with the common prefix; the text after it is not compared.
TEST_F(RegisterNelvorTest, FailuresOfTheExchangeAreLoggedAndGiveFalse) {
  {
    // A directory whose certificate no trusted CA signed.
    hx::testenv::TestFolder dir("untrusted-directory");
    auto certs = hx::testenv::TestCerts::Make(dir.path());
    ASSERT_TRUE(certs) << certs.error();
    // The directory gets a pointer into `certs`, which is declared earlier and therefore destroyed
    // later than the server using it.
    FakeDeviceDirectory untrusted(Scheme::kHttps, &*certs);
    hx::testing::LogCapture log("");
    EXPECT_FALSE(registerNelvor(false, "", untrusted.url()));
    // The handshake breaks off before any HTTP request is sent, so the directory never sees the
    // device's fields.
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_EQ(linesStarting(log, "Exception when registering ID: ").size(), 1u);
  }
  {
    // Silence past the time-out.
    FakeDeviceDirectory silent(Scheme::kHttp);
    silent.reply(Reply::silence());
    // Timespan counts microseconds, so this is 300 ms. It keeps the wait for the silent server
    // short and stays in force until TearDown.
    HTTPClient::setTimeout(Poco::Timespan(300 * 1000));
    hx::testing::LogCapture log("");
    EXPECT_FALSE(registerNelvor(false, "", silent.url()));
    EXPECT_EQ(linesStarting(log, "Exception when registering ID: ").size(), 1u);
  }
  {
    // Nobody listening.
    int port = 0;
    {
      // The server lives just long enough to obtain a port. Once it is destroyed, the port number
      // remains but nobody answers there.
      FakeDeviceDirectory gone(Scheme::kHttp);
      port = gone.port();
    }
    hx::testing::LogCapture log("");
    EXPECT_FALSE(registerNelvor(
        false, "", "http://localhost:" + std::to_string(port) + FakeDeviceDirectory::kPath));
    EXPECT_EQ(linesStarting(log, "Exception when registering ID: ").size(), 1u);
  }
}

}  // namespace
}  // namespace Nelvor::Util
