// The frame of the file operations: the request form and its numbers, and the guest gate with
// its pass-on to the share service, on a started user manager and the real dispatcher.
#include <Poco/Net/HTMLForm.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/testing/user_manager_owner_fixture.h"
#include "platform/system/testing/user_manager_test_peer.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

using testing::makeRequest;

TEST(UserManagerFileFormTest, ReadsEachFormTextWithoutRegardToCase) {
  auto request = makeRequest("getfilelist", 70, 100, "t");
  const std::string body = "Path=C%3A%5Cmy+files&START=%2B12x";
  request->setRawData(body.data(), body.size());
  testing::setQuery(request, "path=from-query&limit=%20-3");

  auto fromBody = UserManagerTestPeer::bodyForm(request);
  EXPECT_EQ(fromBody->get("PATH"), "C:\\my files");
  EXPECT_EQ(UserManagerTestPeer::formNumber(*fromBody, "start", 0), 12);
  EXPECT_EQ(UserManagerTestPeer::formNumber(*fromBody, "limit", -1), -1);  // absent
  EXPECT_EQ(UserManagerTestPeer::formNumber(*fromBody, "path", 7), 0);     // no leading digits

  auto fromQuery = UserManagerTestPeer::queryForm(request);
  EXPECT_EQ(fromQuery->get("path"), "from-query");
  EXPECT_EQ(UserManagerTestPeer::formNumber(*fromQuery, "Limit", 0), -3);

  // The body wins while it holds text; an empty body gives way to the query.
  EXPECT_EQ(UserManagerTestPeer::bodyElseQueryForm(request)->get("path"), "C:\\my files");
  request->setRawData("", 0);
  EXPECT_EQ(UserManagerTestPeer::bodyElseQueryForm(request)->get("path"), "from-query");
  EXPECT_FALSE(UserManagerTestPeer::bodyForm(request)->has("path"));
}

TEST(UserManagerFileFormTest, QueryTextThatIsMissingOrBrokenThrows) {
  auto request = makeRequest("splitfilepaths", 70, 100, "t");
  EXPECT_ANY_THROW(UserManagerTestPeer::queryForm(request));
  EXPECT_ANY_THROW(UserManagerTestPeer::bodyElseQueryForm(request));
  testing::setQuery(request, "path=%zz");
  EXPECT_ANY_THROW(UserManagerTestPeer::queryForm(request));
}

// A started user manager with no profile logged in until a test logs one in, and a recording
// share service. The gate is reached through "splitfilepaths", which serves the path
// "COMPUTERROOT" with a fixed crumb while the roots are off.
class UserManagerGuestGateTest : public testing::UserManagerFixture {
 protected:
  void SetUp() override {
    UserManagerFixture::SetUp();
    um_ = std::make_unique<UserManager>();
    ASSERT_TRUE(um_->startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(share_.startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    share_.shutdown();
    um_->shutdown();
    um_.reset();
    UserManagerFixture::TearDown();
  }

  // A request of that source and role, with "ALLOW" set to `allow` unless it is -1.
  static std::shared_ptr<Data::Message> guestRequest(int source, int role, int allow) {
    auto request = makeRequest("splitfilepaths", source, role, "one");
    testing::setQuery(request, "path=COMPUTERROOT");
    if (allow >= 0) (*request)["GUESTACCESS"]["ALLOW"] = Data::VariantField(allow);
    return request;
  }
  // The request's answer, or "<none>" when it gets none (`answered` false: no wait for one).
  std::string send(const std::shared_ptr<Data::Message>& request, bool answered = true) {
    auto all = exchange({request}, answered ? 1 : 0);
    return all.contains("one") ? all["one"] : "<none>";
  }

  std::unique_ptr<UserManager> um_;
  testing::RecordingService share_{"pelmora"};
};

constexpr const char* kServed =
    "<paths><path><value>Computer</value><realpath>COMPUTERROOT</realpath></path></paths>";

TEST_F(UserManagerGuestGateTest, GuestsArePassedOnRefusedOrServedByTheirPass) {
  logIn(*um_);
  struct Case {
    int role;
    int allow;           // -1: no field
    std::string answer;  // "<none>": nothing answered
    bool passedOn;
  };
  const std::string badRole = Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Role");
  const std::vector<Case> cases = {
      {30, -1, "<none>", true},  {0, -1, "<none>", true}, {30, 0, badRole, false},
      {0, 0, badRole, false},    {30, 1, kServed, false}, {0, 7, kServed, false},
      {100, -1, kServed, false},  // the owner, logged in
      {50, 1, badRole, false},    // a group member goes through the owner gate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.role) + "/" + std::to_string(c.allow));
    const std::size_t before = share_.received().size();
    auto request = guestRequest(70, c.role, c.allow);
    EXPECT_EQ(send(request, !c.passedOn), c.answer);
    const auto passed = share_.waitFor(before + (c.passedOn ? 1 : 0));
    ASSERT_EQ(passed.size(), before + (c.passedOn ? 1 : 0));
    if (c.passedOn) {
      // The same message, re-addressed and otherwise unchanged.
      EXPECT_EQ(passed.back(), request);
      EXPECT_EQ(passed.back()->getToService(), "pelmora");
      EXPECT_EQ(passed.back()->getOperation(), "splitfilepaths");
      EXPECT_FALSE(passed.back()->getVariantTable().hasRow("GUESTACCESS"));
    }
  }
}

TEST_F(UserManagerGuestGateTest, SourceBelowTheInterfaceIsRefusedAndLogged) {
  for (int role : {30, 100}) {
    SCOPED_TRACE(role);
    hx::testing::LogCapture log("");
    EXPECT_EQ(send(guestRequest(69, role, 1)),
              Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Source"));
    std::vector<std::string> errors;
    for (const std::string& line : log.Lines()) {
      if (line.starts_with("Authentication Error")) errors.push_back(line);
    }
    EXPECT_EQ(errors, std::vector<std::string>{
                          "Authentication Error: Nelvor::System::UserManager::onSplitFilePaths"});
  }
  EXPECT_EQ(send(guestRequest(70, 30, 1)), kServed);
}

TEST_F(UserManagerGuestGateTest, GuestWithPassIsServedWithoutAProfile) {
  EXPECT_EQ(send(guestRequest(70, 30, 1)), kServed);
  EXPECT_EQ(
      send(guestRequest(70, 100, 1)),
      Util::HTTP::getXMLResult("Profile Unavailable", 0, "No Profile Available for Operation"));
}

#ifdef HX_PLUGIN_FIXTURES
// While a plug-in named "pelmoraplus" is loaded, a guest's request goes to that service instead
// of the plain share service.
TEST_F(UserManagerGuestGateTest, GuestsGoToThePlusShareServiceWhileItIsLoaded) {
  const std::string plugin = std::string(HX_PLUGIN_FIXTURES) + "/pelmoraplus.dll";
  Plugin::PluginManager* plugins = Nelvor::PluginManager();
  std::string error;
  ASSERT_TRUE(plugins->loadPlugin(plugin, HX_PLUGIN_FIXTURES, {}, error)) << error;
  testing::RecordingService plus{"pelmoraplus"};
  ASSERT_TRUE(plus.startup(Nelvor::Dispatcher()));
  auto request = guestRequest(70, 30, -1);
  EXPECT_EQ(send(request, false), "<none>");
  const auto passed = plus.waitFor(1);
  plus.shutdown();
  plugins->unloadPlugin(plugin);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0], request);
  EXPECT_EQ(passed[0]->getToService(), "pelmoraplus");

  // Unloaded, the plain share service has them again; it got none meanwhile.
  EXPECT_TRUE(share_.received().empty());
  EXPECT_EQ(send(guestRequest(70, 30, -1), false), "<none>");
  EXPECT_EQ(share_.waitFor(1).size(), 1u);
  EXPECT_EQ(plus.received().size(), 1u);
}
#endif

}  // namespace
}  // namespace Nelvor::System
