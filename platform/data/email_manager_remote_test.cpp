// The e-mail manager against a loopback HTTPS account service.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/email_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/testing_service.h"
#include "platform/system/user_manager.h"
#include "platform/testing/account_service.h"
#include "platform/util/checksums.h"
#include "platform/util/http.h"
#include "platform/util/http_client.h"

namespace Nelvor::Data {
namespace {

using hx::testing::FakeAccountService;
using hx::testing::LogCapture;
using Reply = FakeAccountService::Reply;

constexpr const char* kLimitText =
    "Email limit exceeded. To prevent spam we are currently limiting the number of emails sent "
    "per day. To send more email invites try after 24 hrs.";
constexpr const char* kWhere = "Nelvor::Data::EmailManager::sendEmail";

class EmailManagerTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    service_ = std::make_unique<FakeAccountService>();
    service_->install();
    service_->reply("sendemail", Reply::envelope("sendemail", 1, "Email Sent"));
    emails_ = std::make_unique<EmailManager>();  // its tracker reads the test's clock
  }
  void TearDown() override {
    emails_.reset();
    service_.reset();
    Util::HTTPClient::setTimeout(Poco::Timespan());
    AppRootFixture::TearDown();
  }

  bool send(std::string& error, const std::string& to = "friend@example.com",
            const std::string& subject = "Hello", const std::string& body = "A message") {
    return emails_->sendEmail("Ann", to, subject, body, "", error, false);
  }

  std::unique_ptr<FakeAccountService> service_;
  std::unique_ptr<EmailManager> emails_;
};

TEST_F(EmailManagerTest, PostsTheMessageSignedByTheLoggedInProfile) {
  System::testing::RecordingService events("EventNotifierService");
  ASSERT_TRUE(events.startup(Nelvor::Dispatcher()));
  makeProfile("ann", key_);
  withProfileDb("ann", key_,
                [](Misc::ConfigDb& db) { db.setConfigValue("LOOKUP", "AUTHTOKEN", "acct-token"); });
  ProfileManager* profiles = Nelvor::UserManager()->getProfileManager();
  std::string message;
  ASSERT_TRUE(profiles->loginProfile("ann", key_, root_, false, message)) << message;

  LogCapture log("UserManager");
  std::string error;
  const bool plain = emails_->sendEmail("Ann B", "x+y@example.com", "Hi & bye?", "Line one\nTwo",
                                        "", error, false);
  const bool html = emails_->sendEmail("Ann", "friend@example.com", "S", "<b>B</b>",
                                       "back@example.com", error, true);
  profiles->logoutProfile();
  events.shutdown();

  EXPECT_TRUE(plain);
  EXPECT_TRUE(html);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(log.Contains("Email Sent : Response: " +
                           Util::HTTP::getXMLResult("sendemail", 1, "Email Sent")));
  const auto requests = service_->requests("sendemail");
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, FakeAccountService::kPath);
  EXPECT_EQ(first.contentType, "application/x-www-form-urlencoded");
  // The five texts are encoded before the form encodes them again; one decoding leaves the first.
  EXPECT_EQ(first.field("name"), "Ann%20B");
  EXPECT_EQ(first.field("toemail"), "x%2By%40example.com");
  EXPECT_EQ(first.field("subject"), "Hi%20%26%20bye%3F");
  EXPECT_EQ(first.field("message"), "Line%20one%0ATwo");
  EXPECT_FALSE(first.has("replyto"));
  EXPECT_EQ(first.field("ishtml"), "0");
  EXPECT_EQ(first.field("id"), "ann");
  EXPECT_EQ(first.field("token"), Util::getSHA1Hash("acct-token"));
  const auto& second = requests[1];
  EXPECT_EQ(second.field("replyto"), "back%40example.com");
  EXPECT_EQ(second.field("ishtml"), "1");
  EXPECT_EQ(second.field("message"), "%3Cb%3EB%3C%2Fb%3E");
}

TEST_F(EmailManagerTest, RefusesBadMessagesInOrderAndCountsThem) {
  const std::string subject120(120, 's');
  const std::string body4092(4092, 'b');
  const struct {
    const char* from;
    const char* to;
    std::string subject;
    std::string body;
    const char* logPiece;
    const char* error;
  } kCases[] = {
      {"Ann", "", "", "", " : Bad Email Address", "Bad Email ID"},  // the address test is first
      {"Ann", "not an address", "S", "B", " : Bad Email Address", "Bad Email ID"},
      {"", "friend@example.com", "S", "B", " : Empty fromName, ToEmail, Subject, Body",
       "Empty ToEmail Subject Body"},
      {"Ann", "friend@example.com", "", "B", " : Empty fromName, ToEmail, Subject, Body",
       "Empty ToEmail Subject Body"},
      {"Ann", "friend@example.com", "S", "", " : Empty fromName, ToEmail, Subject, Body",
       "Empty ToEmail Subject Body"},
      {"Ann", "friend@example.com", subject120 + "s", "B", " : Subject too big", "Subject too big"},
      {"Ann", "friend@example.com", subject120 + "s", body4092 + "b", " : Subject too big",
       "Subject too big"},
      {"Ann", "friend@example.com", "S", body4092 + "b", " : Body too big", "Body too big"},
  };
  for (const auto& c : kCases) {
    LogCapture log("UserManager");
    std::string error;
    EXPECT_FALSE(emails_->sendEmail(c.from, c.to, c.subject, c.body, "", error, false)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(log.Contains(std::string(kWhere) + c.logPiece)) << c.error;
  }
  EXPECT_TRUE(service_->requests().empty());

  std::string error;
  EXPECT_TRUE(send(error, "friend@example.com", subject120, body4092));  // the largest allowed
  // Eight refusals and one message: eleven more fit, then the limit holds.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(send(error, "bad")) << i;
  LogCapture log("UserManager");
  EXPECT_FALSE(send(error));
  EXPECT_EQ(error, kLimitText);
  EXPECT_TRUE(log.Contains(std::string(kWhere) + " : Max Email Attempts Reached."));
  EXPECT_EQ(service_->requests().size(), 1u);
}

TEST_F(EmailManagerTest, TheDailyLimitRunsFromTheLastCountedCall) {
  std::string error;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(error)) << i;
  clock_->advanceSeconds(86000);
  EXPECT_FALSE(send(error));  // refused calls are not counted and do not move the last use
  EXPECT_EQ(error, kLimitText);
  clock_->advanceSeconds(400);  // 86,400 s after the twentieth
  EXPECT_FALSE(send(error));
  clock_->advanceSeconds(1);
  error.clear();
  EXPECT_TRUE(send(error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(service_->requests().size(), 21u);
}

TEST_F(EmailManagerTest, RepeatsOnceOnlyWithoutAUsableAnswer) {
  std::string deep = "<commands><command>";
  for (int i = 0; i < 100000; ++i) deep += "<result>";
  const std::string deepLogged = "Email Sent : Response: " + deep;
  const struct {
    const char* what;
    std::vector<Reply> replies;
    bool sent;
    std::size_t requests;
    const char* error;
    const char* logged;
  } kCases[] = {
      {"500, then sent",
       {Reply::httpStatus(500, "<html/>"), Reply::envelope("sendemail", 1, "Email Sent")},
       true,
       2,
       "",
       "EmailManager: Bad HTTP Get Status"},
      {"not an envelope, then sent",
       {Reply::text("<html>busy</html>", "text/html"),
        Reply::envelope("sendemail", 1, "Email Sent")},
       true,
       2,
       "",
       "Email Sent : Response: <html>busy</html>"},
      {"nested far too deep, then sent",
       {Reply::text(deep, "text/xml"), Reply::envelope("sendemail", 1, "Email Sent")},
       true,
       2,
       "",
       deepLogged.c_str()},
      {"no usable answer twice",
       {Reply::httpStatus(404, "")},
       false,
       2,
       "",
       "EmailManager: Bad HTTP Get Status"},
      {"refused",
       {Reply::envelope("sendemail", 0, "Sender blocked")},
       false,
       1,
       "Sender blocked",
       "Failed to send Email, Server response: Sender blocked"},
  };
  for (const auto& c : kCases) {
    LogCapture log("UserManager");
    service_->clearRequests();
    service_->replies("sendemail", c.replies);
    std::string error = "left over";
    EXPECT_EQ(send(error), c.sent) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(service_->requests().size(), c.requests) << c.what;
    EXPECT_TRUE(log.Contains(c.logged)) << c.what;
  }
}

TEST_F(EmailManagerTest, ASilentServiceIsAskedTwiceThenGivenUp) {
  LogCapture log("UserManager");
  service_->reply("sendemail", Reply::silence());
  Util::HTTPClient::setTimeout(Poco::Timespan(300 * 1000));
  std::string error = "left over";
  EXPECT_FALSE(send(error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(service_->requests().size(), 2u);
  int failures = 0;
  for (const auto& line : log.Lines()) failures += line.rfind("Failed to send email: ", 0) == 0;
  EXPECT_EQ(failures, 2);
}

TEST_F(EmailManagerTest, UsesTlsWhateverTheSchemeSays) {
  hx::testing::ScopedBaseURL http("http://localhost:" + std::to_string(service_->port()) +
                                  FakeAccountService::kPath);
  std::string error;
  EXPECT_TRUE(send(error)) << error;
  EXPECT_EQ(service_->requests().size(), 1u);
}

TEST_F(EmailManagerTest, OverlappingCallsShareTheLimitExactly) {
  // Forty callers at once, none of which reaches the network: twenty are counted (and refused
  // for their address), twenty find the limit reached.
  std::atomic<int> limited{0};
  std::atomic<int> counted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 40; ++i) {
    callers.emplace_back([&] {
      std::string error;
      emails_->sendEmail("Ann", "bad", "S", "B", "", error, false);
      (error == kLimitText ? limited : counted)++;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(counted.load(), 20);
  EXPECT_EQ(limited.load(), 20);
}

}  // namespace
}  // namespace Nelvor::Data
