// The user manager as a service: its queue, its gate and its answers, on the real dispatcher with
// the real timer and event-notifier services; a recording "SyncProxyService" takes the answers.
#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/event_notifier_service.h"
#include "platform/system/testing_requests.h"
#include "platform/system/testing_service.h"
#include "platform/system/timer_service.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"

namespace Nelvor::System {
namespace {

using Data::AuthKey;
using testing::bodyOf;
using testing::makeRequest;
using testing::RecordingService;
using testing::tokenOf;
using Request = UserManager::Request;

// Runs a real UserManager and checks its queue order, its gate, the shape of its answers, the
// reading of forms and its shutdown. A request enters through the dispatcher or directly through
// onMessage, the worker begun by startup handles it, and the answer reaches the recording service,
// where a test finds it by its token. The fixture starts the timer, event-notifier and recording
// services before a test and stops them in reverse order. The tests of the running service create
// their own UserManager and shut it down before the fixture stops those services.
class UserManagerServiceTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    ASSERT_TRUE(Nelvor::TimerService()->startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(Nelvor::EventNotifierService()->startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(sync_.startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    sync_.shutdown();
    Nelvor::EventNotifierService()->shutdown();
    Nelvor::TimerService()->shutdown();
    AppRootFixture::TearDown();
  }

  // The result maps a token to the body of its answer, so the tokens within one call must differ
  // or one answer would hide another.
  std::map<std::string, std::string> exchange(const std::vector<Request>& requests,
                                              std::size_t expectedAnswers) {
    return testing::exchange(sync_, requests, expectedAnswers);
  }

  RecordingService sync_{"SyncProxyService"};
};

TEST_F(UserManagerServiceTest, UrgentBrowsingRequestsOvertakeTheQueue) {
  UserManager um;
  // Queued before the worker runs, so that all of them wait together.
  for (int i = 0; i < 10; ++i) {
    // Source and role 0 cannot pass the gate, but a refusal is an answer too, and the order of the
    // answers is all that matters here.
    Request request = makeRequest("getprofilesettings", 0, 0, "plain" + std::to_string(i));
    um.onMessage(nullptr, request);
  }
  // This request has full source and role, so that the missing profile is what the gate refuses it
  // for.
  Request blank = makeRequest("getfilelist ", 100, 100, "blank");
  um.onMessage(nullptr, blank);
  Request slide = makeRequest("getfsslideimage", 0, 0, "slide");
  um.onMessage(nullptr, slide);
  Request list = makeRequest("getfilelist", 0, 0, "list");
  um.onMessage(nullptr, list);

  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  // Ten plain requests and the three browsing ones make 13 answers.
  auto answers = sync_.waitFor(13);
  ASSERT_EQ(answers.size(), 13u);
  std::vector<std::string> order;
  for (const auto& answer : answers) order.push_back(tokenOf(answer));
  // The two urgent requests overtake everything queued before them, and the later one comes out
  // first. The plain ones keep their order of arrival, and the blank one, queued after them, stays
  // behind them.
  std::vector<std::string> expected = {"list", "slide"};
  for (int i = 0; i < 10; ++i) expected.push_back("plain" + std::to_string(i));
  expected.push_back("blank");
  EXPECT_EQ(order, expected);
  // Open: past the gate, refused by its handler's own source test.
  EXPECT_EQ(bodyOf(answers[0]), Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Source"));
  // With a trailing blank the name is neither urgent nor open: the gate refuses it (no profile).
  EXPECT_EQ(bodyOf(answers[12]), Util::HTTP::getXMLResult("Profile Unavailable", 0,
                                                          "No Profile Available for Operation"));
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerServiceTest, GateAnswersInItsOrder) {
  const std::string badSource = Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Source");
  const std::string badRole = Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Role");
  const std::string noProfile =
      Util::HTTP::getXMLResult("Profile Unavailable", 0, "No Profile Available for Operation");
  const std::string unknown = "<unknownoperation></unknownoperation>";
  const std::string none;  // no answer at all

  struct Case {
    const char* operation;
    int source;
    int role;
    bool loggedIn;
    // A reference to one of the strings declared above, which therefore have to outlive the cases.
    const std::string& answer;
  };
  // The gate tests source, then role, then profile, and the first failure decides the answer. The
  // rows pin the limits: source 69 is refused and 70 accepted, and role 99 is refused where 100 is
  // accepted. An empty expected answer means that none may arrive.
  const std::vector<Case> cases = {
      // Behind the gate and not bound.
      {"getloglevel", 50, 100, false, badSource},
      {"getloglevel", 50, 100, true, badSource},
      {"getloglevel", 69, 100, true, badSource},
      {"getloglevel", 0, 0, true, badSource},  // the source is tested first
      {"getloglevel", 70, 99, true, badRole},
      {"getloglevel", 100, 30, false, badRole},
      {"getloglevel", 70, 100, false, noProfile},
      {"getloglevel", 100, 100, false, noProfile},
      // Past the gate to its handler, which leaves a request without query text unanswered.
      {"addpathfilter", 70, 100, true, none},
      {"GetSystemStatus", 100, 100, true, unknown},  // names match exactly
      {"nosuchoperation", 50, 100, true, badSource},
      {"USERDATADIRUNAVAILABLE", 100, 100, false, noProfile},
      // Behind the gate, bound, does nothing.
      {"CANCELSYNC", 50, 100, true, badSource},
      {"CANCELSYNC", 100, 50, true, badRole},
      {"CANCELSYNC", 100, 100, false, noProfile},
      {"CANCELSYNC", 100, 100, true, none},
      // Open: the gate lets anyone through, and the handler refuses.
      {"getfilelist", 0, 0, false, badSource},
      {"getfolder.jpg", 0, 0, true, badSource},
      {"getfsslideimage", 50, 30, false, badSource},
      {"getpluginlaunchlist", 0, 0, true, badSource},
      {"getpluginlaunchlist", 50, 30, false, badSource},
      // Open, bound, does nothing.
      {"loginwithoemtoken", 0, 0, false, none},
      {"NetworkSendFailed", 0, 0, true, none},
      {"OPENIDLOGIN", 50, 0, false, none},
      {"deletecurrentprofile", 0, 0, false, none},
      {"recovernewaccount", 100, 100, true, none},
  };

  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  // The profile is created here but not logged in, so the first pass still runs without one.
  makeProfile("ann", key_);
  hx::testing::LogCapture root("");
  // The logged-out pass has to come first, because the login made for the second pass lasts until
  // the end of the test.
  for (bool loggedIn : {false, true}) {
    if (loggedIn) {
      std::string message;
      ASSERT_TRUE(um.getProfileManager()->loginProfile("ann", key_, root_, false, message))
          << message;
    }
    std::vector<Request> requests;
    std::map<std::string, const Case*> sent;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].loggedIn != loggedIn) continue;
      requests.push_back(
          makeRequest(cases[i].operation, cases[i].source, cases[i].role, std::to_string(i)));
      // The pointer into cases stays valid because the vector is const and cannot grow.
      sent.emplace(std::to_string(i), &cases[i]);
      // Counts only the cases that should be answered, since this number is what exchange waits
      // for; waiting for a silent operation would be in vain.
      if (!cases[i].answer.empty()) ++expected;
    }
    auto answers = exchange(requests, expected);
    for (const auto& [token, c] : sent) {
      // Names the case in any failure below, as the token alone is just its index.
      SCOPED_TRACE(std::string(c->operation) + " source " + std::to_string(c->source) + " role " +
                   std::to_string(c->role) + (loggedIn ? " logged in" : " logged out"));
      auto found = answers.find(token);
      if (c->answer.empty()) {
        // The message is built only when the check fails, which means an answer was found, so
        // found can be dereferenced there.
        EXPECT_EQ(found, answers.end()) << "answered " << found->second;
      } else if (found == answers.end()) {
        ADD_FAILURE() << "no answer";
      } else {
        EXPECT_EQ(found->second, c->answer);
      }
    }
    // Shows an answer too many even if its token belongs to no case of this pass.
    EXPECT_EQ(answers.size(), expected);
  }
  EXPECT_TRUE(root.Contains("Failed USM Authentication: getloglevel"));
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerServiceTest, AnswerCarriesTokenStatusAndSender) {
  UserManager um;
  EXPECT_EQ(um.name(), "UserManager");
  EXPECT_TRUE(um.init(""));
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  // Counted before posting, so that the wait below is for one answer more than were already
  // recorded.
  std::size_t before = sync_.received().size();
  Request request = makeRequest("getpluginlaunchlist", 0, 0, "tok-42");
  Nelvor::Dispatcher()->postMessage(request);
  auto all = sync_.waitFor(before + 1);
  ASSERT_EQ(all.size(), before + 1);
  Request answer = all.back();
  EXPECT_EQ(answer->getOperation(), "SYNC");
  EXPECT_EQ(answer->getFromService(), "UserManager");
  EXPECT_EQ(tokenOf(answer), "tok-42");
  // A refusal is told in the body alone; the HTTP status is 200 all the same.
  EXPECT_EQ((*answer)["HTTPResponse"]["Status"].getInt(), 200);
  EXPECT_EQ((*answer)["HTTPResponse"]["Content-Type"].getString(), "text/xml; charset=utf-8");
  EXPECT_EQ(bodyOf(answer), Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Source"));
  EXPECT_TRUE(um.shutdown());
}

// Needs no running service, since getRequestForm is called on the class and works on the request
// alone.
TEST(UserManagerFormTest, ParametersFromQueryOrBody) {
  Request request = makeRequest("getconfigitem", 100, 100, "t");
  (*request)["HTTPRequest"]["HTTPRequest"] = Data::VariantField(std::string("name=Ann%20B&id=7"));
  // Query and body carry different fields, so a mix-up of the two would show at once.
  const std::string body = "section=PROFILE&key=a%26b";
  request->setRawData(body.data(), body.size());

  // False reads the query text and true reads the raw body; the fields of one never appear in the
  // other's form. Both are percent-decoded: Ann%20B gives "Ann B" and a%26b gives "a&b".
  auto query = UserManager::getRequestForm(request, false);
  EXPECT_EQ(query->get("name"), "Ann B");
  EXPECT_EQ(query->get("id"), "7");
  EXPECT_FALSE(query->has("section"));
  // The handlers rely on this exception to notice a required field that was left out.
  EXPECT_THROW(query->get("missing"), Poco::NotFoundException);

  auto form = UserManager::getRequestForm(request, true);
  EXPECT_EQ(form->get("section"), "PROFILE");
  EXPECT_EQ(form->get("key"), "a&b");
  EXPECT_FALSE(form->has("name"));

  // Neither query nor body: an empty form.
  Request bare = makeRequest("getconfigitem", 100, 100, "t");
  EXPECT_TRUE(UserManager::getRequestForm(bare, false)->empty());
  EXPECT_TRUE(UserManager::getRequestForm(bare, true)->empty());
}

// No worker exists here; if shutdown waited for one, the test would hang.
TEST_F(UserManagerServiceTest, ShutdownOfAServiceNeverStartedReturns) {
  UserManager um;
  EXPECT_TRUE(um.shutdown());
}

// Shutdown comes right after start-up or while the worker is busy with a request: it must not
// find the worker between its stop test and its wait and then wait for it for ever.
TEST_F(UserManagerServiceTest, ShutdownEndsAWorkerJustDoneWithARequest) {
  // The same object serves all the rounds, so shutdown also has to leave it ready for another
  // startup.
  UserManager um;
  // Whether the worker is caught at the critical moment depends on timing, hence the many rounds.
  for (int round = 0; round < 1000; ++round) {
    ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
    // Even rounds give the worker a request to be busy with; odd rounds shut it down right after
    // start-up.
    if (round % 2 == 0) {
      Request request = makeRequest("getfilelist", 0, 0, "r" + std::to_string(round));
      um.onMessage(nullptr, request);
    }
    EXPECT_TRUE(um.shutdown());
  }
}

}  // namespace
}  // namespace Nelvor::System
