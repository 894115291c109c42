// The user manager's job operations through its queue on the real dispatcher: their forms,
// answers and refusals, and the timer that "JOBCOMPLETE" arms.
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/testing/user_manager_test_peer.h"
#include "platform/system/testing_user_manager.h"
#include "platform/testing/fake_job_activity.h"
#include "platform/util/http.h"
#include "platform/util/job_manager.h"

namespace Nelvor::System {
namespace {

using testing::makeRequest;
using testing::setQuery;
using Request = UserManager::Request;

// Adds nothing of its own and only gives these tests a suite name. The request exchange, the
// log-in helper and the timer recorder come from the shared fixture.
class UserManagerJobsTest : public testing::UserManagerFixture {};

// Expected answers are built with the shared helper, so the tests pin type, result code and
// message, not the spelling of the XML.
std::string envelope(const std::string& type, int result, const std::string& message) {
  return Util::HTTP::getXMLResult(type, result, message);
}

TEST_F(UserManagerJobsTest, FormsAnswersAndRefusals) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));

  // Without a profile the gate refuses, "JOBCOMPLETE" included, and arms nothing.
  Request early = makeRequest("JOBCOMPLETE", 70, 100, "early");
  // The second argument is the number of answers to wait for. The returned answers are keyed by
  // the last argument given to makeRequest, here "early".
  auto refused = exchange({early}, 1);
  EXPECT_EQ(refused["early"],
            envelope("Profile Unavailable", 0, "No Profile Available for Operation"));
  EXPECT_TRUE(timersTagged("DEFERJOBCOMPLETE").empty());

  // From here a profile is logged in, so the requests below reach the handlers themselves.
  logIn(um);
  struct Case {
    const char* operation;
    const char* query;  // nullptr: no query at all
    std::string answer;
  };
  // The order matters, since the last "jobstatus" looks at what the requests before it left
  // behind. A missing parameter and an empty one differ: no "path" gives result 0, while "path="
  // gives 1. An id that names no job, such as 12345, also gives 1.
  const std::vector<Case> cases = {
      {"jobstatus", nullptr, "<jobs></jobs>"},
      {"startjob", nullptr, envelope("startjob", 0, "folder required!")},
      {"startjob", "other=1", envelope("startjob", 0, "folder required!")},
      {"startjob", "path=", envelope("startjob", 1, "")},
      {"stopjob", nullptr, envelope("stopjob", 0, "id required!")},
      {"stopjob", "id=", envelope("stopjob", 1, "")},
      {"stopjob", "id=12345", envelope("stopjob", 1, "")},
      {"jobstatus", nullptr, "<jobs></jobs>"},  // the empty path started nothing
  };
  std::vector<Request> requests;
  // The index serves as the key because operations repeat: "jobstatus" is both case 0 and case 7,
  // and keying by operation would merge the two answers.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Request request = makeRequest(cases[i].operation, 70, 100, std::to_string(i));
    if (cases[i].query) setQuery(request, cases[i].query);
    requests.push_back(request);
  }
  // The capture must exist before the exchange, because the handlers log while they work on the
  // requests.
  hx::testing::LogCapture log("UserManager");
  auto answers = exchange(requests, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].operation) + " " +
                 (cases[i].query ? cases[i].query : "(none)"));
    EXPECT_EQ(answers[std::to_string(i)], cases[i].answer);
  }
  // The bracketed text is Poco's display text for a NotFoundException, so a missing parameter
  // shows up as a caught exception and the request is still answered.
  EXPECT_TRUE(log.Contains(
      "UserManager:Nelvor::System::UserManager::onStartJob: Caught [Not found: path]"));
  EXPECT_TRUE(
      log.Contains("UserManager:Nelvor::System::UserManager::onStopJob: Caught [Not found: id]"));

  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

// Jobs that cannot be made or started still get their request answered.
TEST_F(UserManagerJobsTest, StartJobAnswersWhenTheJobCannotBeMadeOrStarted) {
  // Covers two ways to fail: one folder makes the factory throw, and any other yields a job that
  // refuses to start. Both must end in an answer with result 0.
  class Factory : public Util::JobFactory {
   public:
    std::shared_ptr<Util::NelvorJobActivity> makeMediaJob(const std::string& folder, bool,
                                                          bool) override {
      // The folder goes in as the exception's argument, so it becomes part of the display text
      // that the log check below looks for.
      if (folder == "C:\\unmade") throw Poco::NotImplementedException("no media jobs", folder);
      auto job = std::make_shared<Util::testing::FakeJobActivity>(folder);
      job->failStart(true);
      return job;
    }
    std::shared_ptr<Util::NelvorJobActivity> makeLiveStreamJob(const std::string&) override {
      return nullptr;
    }
    bool isMediaJob(const Util::NelvorJobActivity&) const override { return true; }
  };
  UserManager um;
  // The job manager is replaced before startup, so the worker never runs with the one the
  // constructor made.
  UserManagerTestPeer::setJobManager(
      um, std::make_unique<Util::JobManager>(std::make_shared<Factory>()));
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  hx::testing::LogCapture log("UserManager");
  std::vector<Request> requests;
  // The folder is both the request's key and its "path" value, so each answer can be looked up by
  // the folder that caused it.
  for (const char* folder : {"C:\\unmade", "C:\\unstarted"}) {
    Request request = makeRequest("startjob", 70, 100, folder);
    setQuery(request, std::string("path=") + folder);
    requests.push_back(request);
  }
  auto answers = exchange(requests, requests.size());
  // The message is empty here, unlike the "folder required!" of a missing path: the parameter was
  // given, but the job failed.
  EXPECT_EQ(answers["C:\\unmade"], envelope("startjob", 0, ""));
  EXPECT_EQ(answers["C:\\unstarted"], envelope("startjob", 0, ""));
  // Building the expected text from an equal exception leaves the joining of name, message and
  // argument to Poco.
  const std::string unmade =
      Poco::NotImplementedException("no media jobs", "C:\\unmade").displayText();
  EXPECT_TRUE(
      log.Contains("UserManager:Nelvor::System::UserManager::onStartJob: Caught [" + unmade + "]"))
      << ::testing::PrintToString(log.Lines());
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerJobsTest, EachJobCompleteArmsItsOwnTimer) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  // As a job posts it: the key of the web interface, no token, no answer expected.
  auto exchanged = exchange(
      {makeRequest("JOBCOMPLETE", 70, 100, "first"), makeRequest("JOBCOMPLETE", 70, 100, "second")},
      0);
  EXPECT_TRUE(exchanged.empty());
  // With no answers to wait for, exchange gives no sign that the requests were handled. Waiting
  // for 2 + 2 timer messages does.
  timers_.waitFor(4);  // the two repeating timers of startup, then these
  std::vector<Request> deferred = timersTagged("DEFERJOBCOMPLETE");
  // Both messages carry the same tag, yet two must arrive: a second "JOBCOMPLETE" neither replaces
  // the first timer nor is merged into it.
  ASSERT_EQ(deferred.size(), 2u);
  for (const Request& start : deferred) {
    EXPECT_EQ(start->getOperation(), "START");
    EXPECT_EQ((*start)["TimerService"]["Service"].getString(), "UserManager");
    // In milliseconds, so ten seconds. A repeat count of 1 makes it a single shot, unlike the -1
    // of the startup timers.
    EXPECT_EQ((*start)["TimerService"]["Interval"].getUInt64(), 10'000u);
    EXPECT_EQ((*start)["TimerService"]["NumRepeats"].getInt(), 1);
    // The timer message must carry an internal owner key with local location, whatever key came
    // with the "JOBCOMPLETE" that armed it.
    EXPECT_EQ(start->getAuthKey().authSource(), Data::AuthKey::AUTH_SOURCE_INTERNAL);
    EXPECT_EQ(start->getAuthKey().authRole(), Data::AuthKey::AUTH_ROLE_OWNER);
    EXPECT_EQ(start->getAuthKey().authLocation(), Data::AuthKey::AUTH_LOCATION_LOCAL);
  }
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

}  // namespace
}  // namespace Nelvor::System
