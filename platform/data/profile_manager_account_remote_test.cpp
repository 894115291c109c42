// The profile manager's account-service requests against a loopback HTTPS account service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/data/testing/profile_manager_peer.h"
#include "platform/misc/customization_manager.h"
#include "platform/misc/singletons.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/testing/account_service.h"
#include "platform/util/http.h"
#include "platform/util/http_client.h"

namespace Nelvor::Data {
namespace {

using hx::testing::FakeAccountService;
using hx::testing::LogCapture;
using Reply = FakeAccountService::Reply;

// These texts must equal the keys given to translate letter for letter, odd wording included. The
// tests rely on an untranslated key coming back unchanged.
constexpr const char* kInUse = "The ID you entered is already in use. Please choose an another ID.";
constexpr const char* kRejected = "Failed to Create ID. DS Rejected Request";
constexpr const char* kCreateOffline =
    "Failed to Create ID. Check if you are connect to the Internet";
constexpr const char* kRecoverOffline =
    "Failed to Recover ID. Check if you are connect to the Internet";

// One scripted reply and what the call makes of it.
struct ReplyCase {
  const char* what;
  Reply reply;
  // The code expected from the single-run call: 1 success, 2 refusal, 0 no usable answer.
  int result;
  // What the in-out string must hold afterwards: the account token, a text for the user, or its
  // earlier content when the call leaves it alone.
  std::string token;
};

// Gives each test a fake service and a manager of its own, so scripted replies and recorded
// requests do not carry over. The peer reaches the single-run methods behind the public calls.
class AccountServiceTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    service_ = std::make_unique<FakeAccountService>();
    // Installed before the manager is made, so that the manager never exists without the fake in
    // place.
    service_->install();
    pm_ = std::make_unique<ProfileManager>();
    peer_ = std::make_unique<ProfileManagerTestPeer>(*pm_);
  }
  void TearDown() override {
    // Reverse order of SetUp: the peer refers to the manager and has to go first, and the service
    // outlives both.
    peer_.reset();
    pm_.reset();
    service_.reset();
    // The timeout is static state of HTTPClient. Without this, the 300 ms limit that some tests
    // set would reach the tests that run after them.
    Util::HTTPClient::setTimeout(Poco::Timespan());
    AppRootFixture::TearDown();
  }

  // Whether any line of the log holds `text`.
  static bool logged(const LogCapture& log, const std::string& text) {
    for (const auto& line : log.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order of declaration, so this order matches TearDown even if
  // TearDown does not get to run.
  std::unique_ptr<FakeAccountService> service_;
  std::unique_ptr<ProfileManager> pm_;
  std::unique_ptr<ProfileManagerTestPeer> peer_;
};

TEST_F(AccountServiceTest, CheckIdSendsTheIdInLowerCase) {
  service_->reply("checkid", Reply::envelope("checkid", 1, "ID available"));
  LogCapture log("UserManager");
  const std::string reply = pm_->checkID("MiXeD42");
  EXPECT_EQ(reply, Util::HTTP::getXMLResult("checkid", 1, "ID available"));
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, std::string(FakeAccountService::kPath) + "?op=checkid&id=mixed42");
  EXPECT_TRUE(log.Contains("CheckID URL  " + service_->url() + "?op=checkid&id=mixed42"));
  // The log keeps the id as the caller typed it, while the URL line above shows it in lower case.
  EXPECT_TRUE(log.Contains("CheckID for MiXeD42 Sent : Response: " + reply));
}

TEST_F(AccountServiceTest, CheckIdCannotRewriteTheRequest) {
  service_->reply("checkid", Reply::envelope("checkid", 1, "ID available"));
  // Scripted so that a request turned into a createid would be answered too; the checks on the
  // recorded request then decide, not a missing reply.
  service_->reply("createid", Reply::envelope("createid", 1, "token"));
  pm_->checkID("a&op=createid&email=x@y.z#");
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].op(), "checkid");
  EXPECT_EQ(requests[0].field("id"), "a&op=createid&email=x@y.z#");
  EXPECT_FALSE(requests[0].has("email"));
  // Each separator in the id arrives escaped: & as %26, = as %3D, @ as %40 and # as %23. A bare #
  // would have cut the rest off as a fragment.
  EXPECT_EQ(requests[0].target, std::string(FakeAccountService::kPath) +
                                    "?op=checkid&id=a%26op%3Dcreateid%26email%3Dx%40y.z%23");
}

TEST_F(AccountServiceTest, CheckIdRepeatsOnceWithoutAUsableAnswer) {
  // Each row scripts the replies in order and states how many requests they must cause; the
  // expected reply is the body of the last one used.
  const struct {
    const char* what;
    std::vector<Reply> replies;
    std::size_t requests;
    std::string reply;
  } kCases[] = {
      {"404 then 500",
       {Reply::httpStatus(404, "not here"), Reply::httpStatus(500, "broken")},
       2,
       "broken"},
      {"not XML then an envelope",
       {Reply::text("<html>busy</html>"), Reply::envelope("checkid", 1, "ID available")},
       2,
       Util::HTTP::getXMLResult("checkid", 1, "ID available")},
      {"an envelope with result 0 is an answer",
       {Reply::envelope("checkid", 0, "ID in use")},
       1,
       Util::HTTP::getXMLResult("checkid", 0, "ID in use")},
  };
  for (const auto& c : kCases) {
    // The service keeps adding to its record, so it is emptied for the count of each row to start
    // at zero.
    service_->clearRequests();
    service_->replies("checkid", c.replies);
    EXPECT_EQ(pm_->checkID("someone"), c.reply) << c.what;
    EXPECT_EQ(service_->requests().size(), c.requests) << c.what;
  }
  service_->replies("checkid", {Reply::envelope("checkid", 0, "ID in use")});
  std::string reply;
  // The peer makes a single run, which shows the code that the public call hides: result 0 in a
  // well-formed envelope still returns 1.
  EXPECT_EQ(peer_->checkID("someone", reply), 1);
  // An XML body does not make up for the status: 500 returns 0, yet the body is handed to the
  // caller.
  service_->replies("checkid", {Reply::httpStatus(500, "<commands><command/></commands>")});
  EXPECT_EQ(peer_->checkID("someone", reply), 0);
  EXPECT_EQ(reply, "<commands><command/></commands>");
}

TEST_F(AccountServiceTest, CheckIdWithoutTheServiceGivesAFailureEnvelope) {
  const std::string failure = Util::HTTP::getXMLResult("checkid", 0, "failed to checkid");
  {
    LogCapture log("UserManager");
    service_->reply("checkid", Reply::silence());
    // Poco::Timespan counts microseconds, so this is 300 ms. Two silent runs then take roughly 0.6
    // seconds.
    Util::HTTPClient::setTimeout(Poco::Timespan(300 * 1000));
    EXPECT_EQ(pm_->checkID("someone"), failure);
    EXPECT_EQ(service_->requests().size(), 2u);
    int failures = 0;
    // rfind with position 0 matches only at the start of the line, and the comparison adds 1 for
    // each match. Two matches mean that both runs logged their failure.
    for (const auto& line : log.Lines()) failures += line.rfind("Failed to CheckID ", 0) == 0;
    EXPECT_EQ(failures, 2);
  }
  // Read now, because the next line destroys the service that knows its port.
  const int port = service_->port();
  service_.reset();  // nothing listens there any more
  // The second way to get no answer: a port without a listener instead of a service that stays
  // silent. Both must give the same envelope.
  hx::testing::ScopedBaseURL closed("https://localhost:" + std::to_string(port) + "/ds.php");
  EXPECT_EQ(pm_->checkID("someone"), failure);
}

TEST_F(AccountServiceTest, CreateIdReadsTheEnvelope) {
  const ReplyCase kCases[] = {
      {"registered", Reply::envelope("createid", 1, "acct-token-1"), 1, "acct-token-1"},
      {"registered, status ignored",
       [] {
         Reply r = Reply::envelope("createid", 1, "acct-token-2");
         // A success envelope under an error status: registration goes by the envelope alone,
         // whereas checkID also requires status 200.
         r.status = 500;
         return r;
       }(),
       1, "acct-token-2"},
      {"in use", Reply::envelope("createid", 0, "ID in use"), 2, kInUse},
      {"in use with result 1", Reply::envelope("createid", 1, "ID in use"), 2, kInUse},
      {"refused", Reply::envelope("createid", 0, "acct-token-3"), 2, kRejected},
      {"no token", Reply::envelope("createid", 1, ""), 2, kRejected},
  };
  for (const auto& c : kCases) {
    LogCapture log("UserManager");
    service_->reply("createid", c.reply);
    std::string token = "stale";  // an envelope's empty message is no token
    EXPECT_EQ(peer_->doCreateProfile("someone", "me@example.invalid", token), c.result) << c.what;
    EXPECT_EQ(token, c.token) << c.what;
    // The success line may appear for result 1 only, so a refusal that came with result 1, such as
    // "ID in use", must not produce it.
    EXPECT_EQ(log.Contains("CreateID Success!"), c.result == 1) << c.what;
    // The account token never reaches the log.
    EXPECT_FALSE(logged(log, "acct-token")) << c.what;
    // Shows that the reply was logged at all; without it, the check for a missing token would also
    // pass on an empty log.
    EXPECT_TRUE(logged(log, "CreateID Sent : Response: ")) << c.what;
  }
}

TEST_F(AccountServiceTest, CreateIdEncodesTheEmailAndSendsNoTagWithoutOne) {
  service_->reply("createid", Reply::envelope("createid", 1, "acct-token"));
  std::string token;
  EXPECT_TRUE(peer_->createProfileOnline("someone", "a+b@example.invalid", token));
  EXPECT_EQ(token, "acct-token");
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The plus sign has to arrive as %2B, since form decoding would turn a bare + into a space.
  EXPECT_EQ(requests[0].target, std::string(FakeAccountService::kPath) +
                                    "?op=createid&id=someone&email=a%2Bb%40example.invalid");
  EXPECT_EQ(requests[0].field("email"), "a+b@example.invalid");
  // No customisation value is set up here, so oemTag gives an empty string and the field is left
  // out altogether instead of being sent empty.
  EXPECT_FALSE(requests[0].has("tag"));
}

TEST_F(AccountServiceTest, CreateProfileOnlineRepeatsOnceWithoutAUsableAnswer) {
  std::string token = "left over";
  // The first body does not parse and returns 0, which triggers the second run; that one gets the
  // envelope, so two requests are recorded.
  service_->replies(
      "createid", {Reply::text("<html>busy</html>"), Reply::envelope("createid", 1, "acct-token")});
  EXPECT_TRUE(peer_->createProfileOnline("someone", "me@example.invalid", token));
  EXPECT_EQ(token, "acct-token");
  EXPECT_EQ(service_->requests("createid").size(), 2u);

  service_->clearRequests();
  token = "left over";
  // A single scripted reply serves both runs, so neither of them gets an envelope.
  service_->reply("createid", Reply::text("<html>busy</html>"));
  EXPECT_FALSE(peer_->createProfileOnline("someone", "me@example.invalid", token));
  EXPECT_EQ(token, "");  // emptied before the second run, which was not XML either
  EXPECT_EQ(service_->requests("createid").size(), 2u);

  service_->clearRequests();
  service_->reply("createid", Reply::envelope("createid", 0, "ID in use"));
  EXPECT_FALSE(peer_->createProfileOnline("someone", "me@example.invalid", token));
  EXPECT_EQ(token, kInUse);
  EXPECT_EQ(service_->requests("createid").size(), 1u);  // a refusal is an answer
}

TEST_F(AccountServiceTest, CreateIdWithoutTheServiceSaysToCheckTheConnection) {
  LogCapture log("UserManager");
  service_->reply("createid", Reply::silence());
  Util::HTTPClient::setTimeout(Poco::Timespan(300 * 1000));
  std::string token;
  EXPECT_FALSE(peer_->createProfileOnline("someone", "me@example.invalid", token));
  // The text comes from the second run, because createProfileOnline empties the string between the
  // two.
  EXPECT_EQ(token, kCreateOffline);
  EXPECT_EQ(service_->requests("createid").size(), 2u);
  EXPECT_TRUE(logged(log, "Failed to createID "));
}

TEST_F(AccountServiceTest, RecoverIdPostsTheFormToThePath) {
  LogCapture log("UserManager");
  service_->reply("recoverprofile", Reply::envelope("recoverprofile", 1, "acct-token-r"));
  std::string token;
  EXPECT_EQ(peer_->doRecoverProfile("SomeOne", "a+b@example.invalid", "recovery-1", token), 1);
  EXPECT_EQ(token, "acct-token-r");
  EXPECT_TRUE(log.Contains("RecoverID Success!"));
  // The token goes to the caller but not to the log, which shows only the status and result of the
  // reply.
  EXPECT_FALSE(logged(log, "acct-token-r"));
  EXPECT_TRUE(logged(log, "Recover ID Sent : Response: "));
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The target is the bare path without a query, because the fields travel in the body.
  EXPECT_EQ(requests[0].target, FakeAccountService::kPath);
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  // The e-mail is encoded before the form encodes it again; one decoding leaves the first.
  EXPECT_EQ(requests[0].field("email"), "a%2Bb%40example.invalid");
  // Sent as "SomeOne" and lowered by doRecoverProfile, whereas the recovery token below goes out
  // exactly as given.
  EXPECT_EQ(requests[0].field("id"), "someone");
  EXPECT_EQ(requests[0].field("token"), "recovery-1");
  EXPECT_EQ(requests[0].op(), "recoverprofile");
}

TEST_F(AccountServiceTest, RecoverIdRefusalsAndFailures) {
  // The three rows cover the three things that can happen to the string: replaced by the service's
  // message, replaced by a fixed text, or left at "before".
  const ReplyCase kCases[] = {
      {"refused with the service's message",
       Reply::envelope("recoverprofile", 0, "Recovery token does not match"), 2,
       "Recovery token does not match"},
      {"no token", Reply::envelope("recoverprofile", 1, ""), 2, "Failed to Recover ID."},
      {"not XML", Reply::httpStatus(500, "<html>down</html>"), 0, "before"},
  };
  for (const auto& c : kCases) {
    // The request count below is per row, so what the previous row sent must be gone.
    service_->clearRequests();
    service_->reply("recoverprofile", c.reply);
    std::string token = "before";
    EXPECT_EQ(peer_->doRecoverProfile("someone", "me@example.invalid", "r", token), c.result)
        << c.what;
    EXPECT_EQ(token, c.token) << c.what;
    EXPECT_EQ(service_->requests().size(), 1u) << c.what;  // never repeated
  }
  LogCapture log("UserManager");
  service_->reply("recoverprofile", Reply::silence());
  // 300 ms, so that the silent service is given up on quickly. This case does overwrite the
  // string, unlike the reply that is not XML.
  Util::HTTPClient::setTimeout(Poco::Timespan(300 * 1000));
  std::string token;
  EXPECT_EQ(peer_->doRecoverProfile("someone", "me@example.invalid", "r", token), 0);
  EXPECT_EQ(token, kRecoverOffline);
  EXPECT_TRUE(logged(log, "Failed to recoverID "));
}

// The deployment's customisation values are read once per process, so this test makes its
// "OEMTag" in a child process of its own.
TEST(AccountServiceTagTest, CreateIdAddsTheDeploymentTag) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, so
  // customisation values that this process has already read are not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    Nelvor::testing::ScratchDir dir("account_tag");
    // Written before the first use of CustomizationManager below; as the values are read once, a
    // later file would go unnoticed.
    dir.write("swcustomize.xml",
              Nelvor::testing::rowDocument(Nelvor::testing::entry("OEMTag", "string", "partner7")));
    // Checks the setup first, so that a tag which was not loaded ends the run before any request
    // is made.
    if (!Nelvor::CustomizationManager()->getCustomizationValue("OEMTag")) return false;
    FakeAccountService service;
    service.install();
    service.reply("createid", Reply::envelope("createid", 1, "acct-token"));
    ProfileManager pm;
    ProfileManagerTestPeer peer(pm);
    std::string token;
    if (peer.doCreateProfile("someone", "me@example.invalid", token) != 1) return false;
    const auto requests = service.requests();
    // Checks the tag both as a decoded field and as the end of the raw target, which also fixes
    // its place after the e-mail.
    return requests.size() == 1 && requests[0].field("tag") == "partner7" &&
           requests[0].target.ends_with("&email=me%40example.invalid&tag=partner7");
  };
  // The child reports through its exit code. std::exit does not unwind the stack, so the work sits
  // in a lambda whose locals, the scratch directory and the service among them, are destroyed
  // before the exit.
  EXPECT_EXIT(std::exit(run() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Nelvor::Data
