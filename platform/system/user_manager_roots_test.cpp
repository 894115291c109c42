// The roots, path-filter and short-URL operations through the user manager's queue on the real
// dispatcher, on a real profile database and a rootlist.xml in a temporary application root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/path_filter_manager.h"
#include "platform/system/root_list_manager.h"
#include "platform/system/short_url_manager.h"
#include "platform/system/testing/user_manager_owner_fixture.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

using testing::makeRequest;
using testing::setQuery;

// Checks the root, path filter and short URL operations end to end, by sending requests to a
// running user manager and comparing the text of the answers. A test mostly goes through ask,
// which sends one request that passes the gate; askFrom varies the key's location and the host
// address, and exchange sends ready-made requests and gives the answers by token. Many tests then
// look behind the answer, at the root list, the joined filter pattern or the log, so that what is
// reported and what is stored are both held fast. Expected results come from the same XML helper
// that the handlers use.
std::string envelope(const std::string& type, int result, const std::string& message = "") {
  return Util::HTTP::getXMLResult(type, result, message);
}

// The root list belongs to the process and outlives a test, so it is replaced both before and
// after each one; otherwise the roots of one test would show up in the next.
class UserManagerRootsTest : public testing::UserManagerOwnerFixture {
 protected:
  void SetUp() override {
    // The base goes first, so that the application root is in place before the new list is made.
    UserManagerOwnerFixture::SetUp();
    // The process-wide root list, read afresh from this test's application root.
    *Nelvor::RootListManager() = RootListManager();
  }
  void TearDown() override {
    *Nelvor::RootListManager() = RootListManager();
    UserManagerOwnerFixture::TearDown();
  }

  // Reads the list directly because the XML of listroots carries no names. An entry reads
  // path=name, such as C:\Users\bob=bob.
  std::vector<std::string> roots() {
    std::vector<RootListItem> list;
    Nelvor::RootListManager()->getRootPathList(list, RootListManager::ROOTS_ALL);
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.path + "=" + r.name);
    return out;
  }

  // A request of the owner from the given location and, when not empty, host address.
  std::string askFrom(const std::string& operation, const std::string& query,
                      Data::AuthKey::AuthLocation location, const std::string& host) {
    auto request = makeRequest(operation, 70, 100, "one");
    // Replaces the key that makeRequest set, since makeRequest takes a source and a role but no
    // location.
    request->setAuthKey(Data::AuthKey(Data::AuthKey::AUTH_SOURCE_UI, Data::AuthKey::AUTH_ROLE_OWNER,
                                      location, "visitor"));
    setQuery(request, query);
    // An empty host leaves the field out altogether, so that the handler decides by the location
    // alone.
    if (!host.empty()) (*request)["HTTPRequest"]["HTTPHostIP"] = Data::VariantField(host);
    return exchange({request}, 1)["one"];
  }
};

TEST_F(UserManagerRootsTest, AddListAndRemoveRootsSavedInRootList) {
  EXPECT_EQ(ask("listroots"), "<roots><meta><enableroots>0</enableroots></meta></roots>");

  // Percent-decoded, the query is root=C:\Users\bob.
  EXPECT_EQ(ask("addroot", "root=C%3A%5CUsers%5Cbob"), envelope("addroot", 1));
  // A path ending in a separator is its own display name; it need not exist.
  EXPECT_EQ(ask("addroot", "root=D%3A%5CA%26B%5C"), envelope("addroot", 1));
  // The same path in other letter case is a second root.
  EXPECT_EQ(ask("addroot", "root=c%3A%5Cusers%5Cbob"), envelope("addroot", 1));
  {
    hx::testing::LogCapture log("UserManager");
    // An exact repeat of the first path is refused, and the log names the path, the handler and
    // the reason.
    EXPECT_EQ(ask("addroot", "root=C%3A%5CUsers%5Cbob"), envelope("addroot", 0));
    EXPECT_TRUE(log.Contains(
        "C:\\Users\\bob:Nelvor::System::UserManager::onAddRoot Root already exists "));
  }
  // The roots come back in the order they were added, and the refused repeat has left no entry.
  EXPECT_EQ(roots(), (std::vector<std::string>{"C:\\Users\\bob=bob", "D:\\A&B\\=D:\\A&B\\",
                                                "c:\\users\\bob=bob"}));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "rootlist.xml"));

  EXPECT_EQ(ask("enableroots", "enable=1"), envelope("enableroot", 1));
  EXPECT_EQ(ask("listroots"),
            "<roots><meta><enableroots>1</enableroots></meta>"
            "<root><path>C:\\Users\\bob</path></root><root><path>D:\\A&amp;B\\</path></root>"
            "<root><path>c:\\users\\bob</path></root></roots>");

  EXPECT_EQ(ask("removeroot", "root=c%3A%5Cusers%5Cbob"), envelope("removeroot", 1));
  // The first removal took the entry away, so the second finds nothing and reports failure.
  EXPECT_EQ(ask("removeroot", "root=c%3A%5Cusers%5Cbob"), envelope("removeroot", 0));

  // What was saved comes back in a fresh root list.
  *Nelvor::RootListManager() = RootListManager();
  EXPECT_EQ(roots(), (std::vector<std::string>{"C:\\Users\\bob=bob", "D:\\A&B\\=D:\\A&B\\"}));
  // The switch was turned on before the list was replaced, so reading it as on shows that it is
  // saved along with the roots.
  EXPECT_TRUE(Nelvor::RootListManager()->enableRoots());
}

TEST_F(UserManagerRootsTest, OnlyExactlyOneTurnsRootsOn) {
  // The value 1 comes twice so that the last case, an empty value, has something to turn off.
  for (const auto& [query, on] : std::vector<std::tuple<std::string, bool>>{
           {"enable=1", true}, {"enable=true", false}, {"enable=1", true}, {"enable=", false}}) {
    EXPECT_EQ(ask("enableroots", query), envelope("enableroot", 1)) << query;
    EXPECT_EQ(Nelvor::RootListManager()->enableRoots(), on) << query;
  }
  // Without the field nothing changes and the answer is the failure.
  EXPECT_EQ(ask("enableroots", "x=1"), envelope("enableroot", 0));
}

TEST_F(UserManagerRootsTest, RemoteTestOfAddRootAndEnableRoots) {
  using L = Data::AuthKey;
  const std::string refused = "Cannot Perform Operation Remotely";
  struct Case {
    L::AuthLocation location;
    std::string host;
    bool passes;
  };
  const std::vector<Case> cases = {
      {L::AUTH_LOCATION_REMOTE, "192.168.1.5", true}, {L::AUTH_LOCATION_REMOTE, "10.2.3.4", true},
      {L::AUTH_LOCATION_REMOTE, "172.20.0.1", true},  {L::AUTH_LOCATION_REMOTE, "127.0.0.1", true},
      {L::AUTH_LOCATION_REMOTE, "::1", true},         {L::AUTH_LOCATION_REMOTE, "8.8.8.8", false},
      {L::AUTH_LOCATION_REMOTE, "172.32.0.1", false}, {L::AUTH_LOCATION_REMOTE, "", false},
      {L::AUTH_LOCATION_TRUSTED, "8.8.8.8", true},    {L::AUTH_LOCATION_TRUSTED, "", true},
      {L::AUTH_LOCATION_LOCAL, "not-an-address", false},
  };
  int added = 0;
  for (const Case& c : cases) {
    // The number rises only after an accepted root, so an accepted request never repeats a path; a
    // repeat would fail for a reason other than the host.
    const std::string root = "root=E%3A%5Cr" + std::to_string(added);
    const std::string answer = askFrom("addroot", root, c.location, c.host);
    EXPECT_EQ(answer, c.passes ? envelope("addroot", 1) : envelope("addroot", 0, refused))
        << c.host << " " << c.location;
    if (c.passes) ++added;
    EXPECT_EQ(askFrom("enableroots", "enable=1", c.location, c.host),
              c.passes ? envelope("enableroot", 1) : envelope("enableroot", 0, refused))
        << c.host << " " << c.location;
  }
  // Seven cases pass, which stores r0 to r6; r7, tried by the last case, is refused.
  EXPECT_EQ(roots().size(), static_cast<std::size_t>(added));
  // A host field that holds no text cannot be read, whatever the location.
  auto numeric = makeRequest("enableroots", 100, 100, "n");
  setQuery(numeric, "enable=1");
  (*numeric)["HTTPRequest"]["HTTPHostIP"] = Data::VariantField(7);
  // Reading the number as a string raises inside refuseRemoteHost, which then counts the host as
  // unreadable.
  EXPECT_EQ(exchange({numeric}, 1)["n"], envelope("enableroot", 0, refused));
  // "removeroot" has no such test.
  EXPECT_EQ(askFrom("removeroot", "root=E%3A%5Cr0", L::AUTH_LOCATION_REMOTE, "8.8.8.8"),
            envelope("removeroot", 1));
}

TEST_F(UserManagerRootsTest, OnlyTheListsAnswerWithoutQueryText) {
  // These three handlers read the form outside their guarded part, so a missing query ends them
  // before an answer is sent. The two lists below read no form.
  EXPECT_TRUE(unanswered("addroot"));
  EXPECT_TRUE(unanswered("addpathfilter"));
  EXPECT_TRUE(unanswered("getshorturllist"));
  EXPECT_EQ(ask("listroots"), "<roots><meta><enableroots>0</enableroots></meta></roots>");
  EXPECT_EQ(ask("getpathfilter"), "<filters></filters>");
}

TEST_F(UserManagerRootsTest, GateRefusesWithoutOwner) {
  // Role 30 is too low although source 70 is accepted; the other request has role 100 but source
  // 10, which fails first.
  auto guest = makeRequest("listroots", 70, 30, "g");
  auto web = makeRequest("addroot", 10, 100, "w");
  setQuery(web, "root=C%3A%5Cx");
  auto answers = exchange({guest, web}, 2);
  EXPECT_EQ(answers["g"], envelope("AuthenticationFailed", 0, "Bad Role"));
  EXPECT_EQ(answers["w"], envelope("AuthenticationFailed", 0, "Bad Source"));
  // The refused addroot carried a usable query, so an empty list shows that the gate stopped it
  // before any root was added.
  EXPECT_TRUE(roots().empty());
}

TEST_F(UserManagerRootsTest, PathFiltersAddRemoveAndList) {
  EXPECT_EQ(ask("getpathfilter"), "<filters></filters>");
  EXPECT_EQ(ask("addpathfilter", "filter=C%3A%5CWindows"), envelope("onaddpathfilter", 1, "1"));
  // Decoded, the filter is \.tmp$|<x>. It holds a bar of its own, so this one filter adds two
  // alternatives to the joined pattern.
  EXPECT_EQ(ask("addpathfilter", "filter=%5C.tmp%24%7C%3Cx%3E"),
            envelope("onaddpathfilter", 1, "2"));
  EXPECT_EQ(ask("getpathfilter"),
            "<filters><filter><id>1</id><value>C:\\Windows</value></filter>"
            "<filter><id>2</id><value>\\.tmp$|&lt;x&gt;</value></filter></filters>");
  // The listing shows the filters as sent, while the joined pattern has their backslashes doubled
  // and a bar between them.
  EXPECT_EQ(um_->getPathFilterManager()->pathFilterRegex(), "C:\\\\Windows|\\\\.tmp$|<x>");

  EXPECT_EQ(ask("removepathfilter", "id=1"), envelope("onremovepathfilter", 1));
  // An id that no row has is removed all the same.
  EXPECT_EQ(ask("removepathfilter", "id=99"), envelope("onremovepathfilter", 1));
  EXPECT_EQ(um_->getPathFilterManager()->pathFilterRegex(), "\\\\.tmp$|<x>");
  {
    hx::testing::LogCapture log("UserManager");
    EXPECT_EQ(ask("removepathfilter", "id=12abc"), envelope("onremovepathfilter", 0));
    EXPECT_EQ(ask("addpathfilter", "other=1"), envelope("onaddpathfilter", 0));
    int errors = 0;
    for (const auto& line : log.Lines()) {
      if (line.find(" Exception [") != std::string::npos) ++errors;
    }
    // One error comes from the id that is not a whole number and one from the missing filter
    // field; both are caught and logged by answerGuarded.
    EXPECT_EQ(errors, 2);
    EXPECT_TRUE(log.Contains(
        "UserManager:Nelvor::System::UserManager::onRemovePathFilter Exception [Syntax error: "
        "Not a valid integer: 12abc] caught "));
  }
}

TEST_F(UserManagerRootsTest, FilterThatIsNoRegularExpressionIsRefused) {
  EXPECT_EQ(ask("addpathfilter", "filter=%5Cfine"), envelope("onaddpathfilter", 1, "1"));
  // A lone parenthesis, an unclosed class and a trailing escape: none is stored, and the
  // listings keep a pattern they can compile.
  for (const std::string filter : {"%28", "a%5Bb", "x%29"}) {
    // The filters decode to "(", "a[b" and "x)". Each breaks the joined pattern when it is
    // compiled, so pathFilterAdd is not reached and the stored filter keeps id 1.
    EXPECT_EQ(ask("addpathfilter", "filter=" + filter), envelope("onaddpathfilter", 0)) << filter;
  }
  EXPECT_EQ(ask("getpathfilter"),
            "<filters><filter><id>1</id><value>\\fine</value></filter></filters>");
  EXPECT_EQ(um_->getPathFilterManager()->pathFilterRegex(), "\\\\fine");
}

TEST_F(UserManagerRootsTest, ShortURLListReadsTheStore) {
  // The field x means nothing to the handler; it is there because a request without query text
  // would stay unanswered.
  EXPECT_EQ(ask("getshorturllist", "x="), "<urls></urls>");
  std::string code;
  // The ampersand and angle brackets in the URL make the test cover the encoding of the list.
  ASSERT_TRUE(Nelvor::ShortURLManager()->addShortURL("http://h/a?x=1&y=<2>", code));
  const std::string answer = ask("getshorturllist", "x=");
  // The creation time differs from run to run, so only the text before it and the text from the
  // long URL onwards are compared.
  EXPECT_TRUE(answer.starts_with("<urls><url><created>")) << answer;
  EXPECT_NE(answer.find("<longurl>http://h/a?x=1&amp;y=&lt;2&gt;</longurl><shorturl>" + code +
                        "</shorturl></url></urls>"),
            std::string::npos)
      << answer;
}

}  // namespace
}  // namespace Nelvor::System
