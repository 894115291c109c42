// The user manager's guest operations through the real dispatcher, with the guest accounts in a
// real keyed profile database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/guest_user_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/system/testing/user_manager_account_fixture.h"
#include "platform/testing/scoped_config_value.h"
#include "platform/util/checksums.h"

namespace Nelvor::System {
namespace {

using Data::AuthKey;
using hx::testing::ScopedConfigValue;
using testing::Answer;
using testing::Request;
using Util::getSHA1Hash;

constexpr int kLocal = AuthKey::AUTH_LOCATION_LOCAL;
constexpr int kOwner = AuthKey::AUTH_ROLE_OWNER;
constexpr int kGuest = AuthKey::AUTH_ROLE_GUEST;
constexpr int kUI = AuthKey::AUTH_SOURCE_UI;
constexpr const char* kNoUsers = "<users></users>";
// Only an add names the clash. storeGuestUser answers an update that clashes with plain kNoUsers.
constexpr const char* kNameTaken =
    "<users><meta><error>Guest User name already exists.</error></meta></users>";

// The expected XML of one account. The name goes in as given, so callers pass the stored form,
// trimmed and in lower case.
std::string user(int id, const std::string& name) {
  return "<user><userid>" + std::to_string(id) + "</userid><username>" + name +
         "</username></user>";
}

std::string users(const std::string& inner) { return "<users>" + inner + "</users>"; }

// Two ways in: add and loginGuest post a request as the front end would, while guests() and passes
// go straight to the guest manager, so a test can compare what was answered with what was stored.
class UserManagerGuestTest : public testing::UserManagerAccountFixture {
 protected:
  Data::GuestUserManager& guests() { return *um_->getGuestUserManager(); }

  std::string add(const std::string& name, const std::string& password) {
    // The defaults of request() pass the source and role tests, so with a profile logged in the
    // answer depends on the form alone.
    return body(request("addguestuser", form({{"guestusername", name}, {"guestpassword", password}})));
  }

  // Whether a guest of that stored name logs in with that typed password.
  bool passes(const std::string& name, const std::string& password) {
    // The digest is made here and the last argument is true, whereas onLoginGuest hands over the
    // typed password with false. An id of -1 means that no account matches.
    return guests().getGuestUserId(name, getSHA1Hash(password), true) != -1;
  }

  Answer loginGuest(const std::string& user, const std::string& password) {
    // Role 0 stands for a caller with no session yet. onLoginGuest tests the source but not the
    // role.
    return call(request("loginguest", form({{"userid", user}, {"password", password}}), kLocal, 0));
  }

  // A refusal goes out by sendResponse, not sendSessionResponse, so neither the cookie instruction
  // nor a token may be in the answer.
  static void expectNoCookie(const Answer& answer) {
    EXPECT_FALSE(answer.hasCookie());
    EXPECT_EQ(answer.field("AUTH_COOKIE_TOKEN"), "<none>");
  }
};

// Each request gets one test further than the one before: wrong source, then wrong role, then no
// logged-in profile. The profile is made at the start but logged in only at the end, which is what
// the third answer needs.
TEST_F(UserManagerGuestTest, OwnerOperationsRefuseOthers) {
  makeProfile("ann", key_);
  const std::vector<std::pair<std::string, std::string>> operations = {
      {"addguestuser", "onAddGuestUser"},
      {"updateguestuser", "onUpdateGuestUser"},
      {"removeguestuser", "onRemoveGuestUser"},
      {"getguestuserlist", "onGetGuestUserList"},
  };
  // These fields would do for each of the four operations, so a refusal cannot come from the form.
  const std::string body = form({{"guestusername", "bob"},
                                 {"guestpassword", "secret12"},
                                 {"guestuserid", "1"}});
  for (const auto& [operation, handler] : operations) {
    SCOPED_TRACE(operation);
    hx::testing::LogCapture root("");
    // The local string hides the fixture's body method, hence the explicit this.
    EXPECT_EQ(this->body(request(operation, body, kLocal, kOwner, AuthKey::AUTH_SOURCE_NETWORK)),
              envelope("AuthenticationFailed", 0, "Bad Source"));
    EXPECT_TRUE(root.Contains("Authentication Error: Nelvor::System::UserManager::" + handler));
    EXPECT_EQ(this->body(request(operation, body, kLocal, kGuest)),
              envelope("AuthenticationFailed", 0, "Bad Role"));
    EXPECT_EQ(this->body(request(operation, body)),
              envelope("Profile Unavailable", 0, "No Profile Available for Operation"));
  }
  login("ann", key_);
  // The accounts belong to the logged-in profile, so they can be counted only after the log-in. A
  // count of 0 shows that no refused add was stored.
  EXPECT_EQ(guests().getGuestUserCount(), 0);
}

// storeGuestUser tests in a fixed order: characters of the name, clash with another guest,
// password, clash with the profile's name. Which answer a doubly wrong form gets depends on that
// order.
TEST_F(UserManagerGuestTest, AddChecksNamesAndPasswords) {
  makeProfile("ann", key_);
  login("ann", key_);

  // Stored and answered in lower case, with the digest of the trimmed password.
  EXPECT_EQ(add("  Bob ", " secret12 "), users(user(1, "bob")));
  EXPECT_TRUE(passes("bob", "secret12"));

  struct Case {
    const char* what;
    std::string name;
    std::string password;
    std::string answer;
  };
  // Only "bob" exists while these run. "Ann" needs a good password to be told of the clash,
  // because the profile's name is compared after the password test. In the markup case the tags
  // are removed, but the final "(" still leaves something that is neither letter nor digit.
  const std::vector<Case> cases = {
      {"same name", "bob", "another1", kNameTaken},
      {"same name in capitals", "BOB", "another1", kNameTaken},
      {"the profile's own name", "Ann", "another1", kNameTaken},
      {"seven characters", "carl", "secre12", kNoUsers},
      {"no digit", "carl", "password", kNoUsers},
      {"blank inside", "carl smith", "secret12", kNoUsers},
      {"markup", "<b>carl</b>x(", "secret12", kNoUsers},
      {"dots", "carl.s", "secret12", kNoUsers},
      // A clash is told before a weak password.
      {"same name, weak password", "bob", "weak", kNameTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(add(c.name, c.password), c.answer);
  }
  // A missing field is not the same as an empty one: form.get throws NotFoundException, and the
  // handler's prepared kNoUsers goes out.
  EXPECT_EQ(body(request("addguestuser", form({{"guestusername", "carl"}}))), kNoUsers);
  EXPECT_EQ(body(request("addguestuser", form({{"guestpassword", "secret12"}}))), kNoUsers);
  EXPECT_EQ(guests().getGuestUserCount(), 1);

  // A blank name passes the character test.
  EXPECT_EQ(add("   ", "secret12"), users(user(2, "")));
  // The blanks were trimmed away, so the account above is stored under the empty name and a second
  // empty name clashes with it.
  EXPECT_EQ(add("", "secret34"), kNameTaken);
  // Id 3 follows 1 and 2 directly: the refused adds used up no ids.
  EXPECT_EQ(add("Dora", "dora2024"), users(user(3, "dora")));

  // The list is ordered by name.
  EXPECT_EQ(body(request("getguestuserlist")),
            users(user(2, "") + user(1, "bob") + user(3, "dora")));
}

TEST_F(UserManagerGuestTest, UpdateAndRemove) {
  makeProfile("ann", key_);
  login("ann", key_);
  ASSERT_EQ(add("bob", "secret12"), users(user(1, "bob")));
  ASSERT_EQ(add("dora", "dora2024"), users(user(2, "dora")));
  // Sends all three fields every time, so an empty password here is present but blank, which is
  // the case that keeps the stored one.
  const auto update = [&](const std::string& id, const std::string& name,
                          const std::string& password) {
    return body(request("updateguestuser", form({{"guestuserid", id},
                                                 {"guestusername", name},
                                                 {"guestpassword", password}})));
  };

  // An empty password keeps the stored one.
  EXPECT_EQ(update("1", " Robert ", ""), users(user(1, "robert")));
  // The rename kept both the id and the password digest.
  EXPECT_TRUE(passes("robert", "secret12"));
  EXPECT_EQ(update("1", "robert", "changed99"), users(user(1, "robert")));
  EXPECT_TRUE(passes("robert", "changed99"));
  // Keeping its own name is no clash; leading digits make the id.
  EXPECT_EQ(update("2abc", "dora", ""), users(user(2, "dora")));

  struct Case {
    const char* what;
    std::string id;
    std::string name;
    std::string password;
  };
  // A password may be left empty, but one that is given must pass the same test as in an add.
  // "Dora" is lowered to "dora", which guest 2 holds.
  const std::vector<Case> refused = {
      {"another guest's name", "1", "Dora", ""},
      {"the profile's name", "1", "ann", ""},
      {"weak password", "1", "robert", "short1"},
      {"bad characters", "1", "rob-ert", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(update(c.id, c.name, c.password), kNoUsers);
  }
  // None of the refused updates touched the stored name or password.
  EXPECT_TRUE(passes("robert", "changed99"));
  // Here the password field is absent rather than empty, so form.get throws and the update is
  // refused.
  EXPECT_EQ(body(request("updateguestuser", form({{"guestuserid", "1"}, {"guestusername", "x"}}))),
            kNoUsers);
  // An id that does not exist still answers the account as asked for.
  EXPECT_EQ(update("77", "zed", ""), users(user(77, "zed")));
  // An id of 0, empty or no number names no account: the update answers the account as asked
  // for, with or without a password, and adds none.
  for (const char* id : {"0", "", "abc"}) {
    SCOPED_TRACE(id);
    // leadingNumber turns all three texts into 0, since neither the empty text nor "abc" starts
    // with a digit.
    EXPECT_EQ(update(id, "eve", "eve12345"), users(user(0, "eve")));
    EXPECT_EQ(update(id, "eve", ""), users(user(0, "eve")));
  }
  EXPECT_EQ(body(request("getguestuserlist")), users(user(2, "dora") + user(1, "robert")));

  // Takes the raw form text, so that a request can also leave the id field out.
  const auto remove = [&](const std::string& text) {
    return body(request("removeguestuser", text));
  };
  EXPECT_EQ(remove("guestuserid=1"), envelope("guestuserremove", 1, ""));
  EXPECT_EQ(remove("guestuserid=99"), envelope("guestuserremove", 1, ""));
  // Without the "guestuserid" field the handler answers 0 with an empty message and never calls
  // the guest manager.
  EXPECT_EQ(remove("id=2"), envelope("guestuserremove", 0, ""));
  EXPECT_EQ(body(request("getguestuserlist")), users(user(2, "dora")));
}

// No guest cookie token is configured and no profile is logged in, so the profile attempt is the
// only one that can succeed.
TEST_F(UserManagerGuestTest, LoginGuestTriesTheProfileFirst) {
  makeProfile("ann", key_);
  // A copy of the profile outside the profiles folder, which a name with a path would reach.
  std::filesystem::copy(profileDir("ann"), dir_.path() / "stray");
  const std::string invalid = envelope("loginguest", 0, "Invalid Login Credentials");

  const std::string empty = envelope("loginguest", 0, "UserName/Password cannot be empty");
  // Missing fields are read as empty. "<b></b>" is empty once the markup is removed, and the blank
  // password once it is trimmed.
  for (const std::string& text :
       {form({{"userid", "ann"}}), form({{"password", "correct horse"}}),
        form({{"userid", "<b></b>"}, {"password", "correct horse"}}),
        form({{"userid", "ann"}, {"password", "   "}})}) {
    SCOPED_TRACE(text);
    Answer answer = call(request("loginguest", text, kLocal, 0));
    EXPECT_EQ(answer.body, empty);
    expectNoCookie(answer);
  }

  // A form that cannot be read ends the attempt.
  Answer unreadable = call(request("loginguest", "userid=%zz&password=x", kLocal, 0));
  EXPECT_EQ(unreadable.body, envelope("loginguest", 0, "Unable to Login"));
  expectNoCookie(unreadable);

  // Names that are no plain folder name fail the profile attempt; the guest attempt follows.
  for (const std::string name : {"../stray", "..\\stray", "../profiles/ann", "..", "a/b"}) {
    SCOPED_TRACE(name);
    // The password is the right one for the profile and its copy, so the refusal must come from
    // the name.
    Answer answer = loginGuest(name, "correct horse");
    EXPECT_EQ(answer.body, invalid);
    expectNoCookie(answer);
    EXPECT_FALSE(profiles().isProfileLoggedIn());
  }

  // A profile's name, in any case, with its typed password: the owner's cookie.
  clock_->advance(Poco::Timespan(30, 0));
  // The name is lowered for the profile attempt and the password trimmed before it is hashed.
  Answer owner = loginGuest("Ann", " correct horse ");
  EXPECT_EQ(owner.body, envelope("loginguest", 1, ""));
  EXPECT_EQ(owner.field("AUTH_COOKIE"), "SET");
  EXPECT_EQ(owner.field("AUTH_COOKIE_TOKEN"), kOwnerToken);
  // Only the guest's cookie carries a user name.
  EXPECT_EQ(owner.field("AUTH_COOKIE_TOKEN_USER"), "<none>");
  EXPECT_EQ(owner.field("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(owner.from, "UserManager");
  EXPECT_TRUE(profiles().isProfileLoggedIn());
  EXPECT_EQ(UserManagerTestPeer::lastLoginTime(*um_), clock_->now());
}

// "ann" is logged in first because guests are looked up among the logged-in profile's accounts. No
// profile is called "bob", so the profile attempt fails and the guest look-up decides.
TEST_F(UserManagerGuestTest, LoginGuestWithTheGuestCookieToken) {
  makeProfile("ann", key_);
  login("ann", key_);
  ASSERT_EQ(add("bob", "secret12"), users(user(1, "bob")));
  ASSERT_EQ(add("eve", "p<a>ss(w)'rd\"9"), users(user(2, "eve")));
  const Poco::Timestamp loggedIn = UserManagerTestPeer::lastLoginTime(*um_);
  clock_->advance(Poco::Timespan(60, 0));
  const std::string invalid = envelope("loginguest", 0, "Invalid Login Credentials");

  // Without the installation's guest cookie token there is no guest log-in.
  EXPECT_EQ(loginGuest("bob", "secret12").body, invalid);

  // The token is the two configured values joined: "gt4a" and "9zQe" give "gt4a9zQe".
  ScopedConfigValue first(Misc::Config::kGuestTokenFirst, "gt4a");
  ScopedConfigValue second(Misc::Config::kGuestTokenSecond, "9zQe");
  Answer answer = loginGuest("bob", " secret12 ");
  EXPECT_EQ(answer.body, envelope("loginguest", 1, ""));
  EXPECT_EQ(answer.field("AUTH_COOKIE"), "SET");
  EXPECT_EQ(answer.field("AUTH_COOKIE_TOKEN"), "gt4a9zQe");
  EXPECT_EQ(answer.field("AUTH_COOKIE_TOKEN_USER"), "bob");
  EXPECT_EQ(answer.from, "UserManager");
  // The clock has moved on by 60 seconds, so this would differ if a guest's log-in counted as the
  // owner's.
  EXPECT_EQ(UserManagerTestPeer::lastLoginTime(*um_), loggedIn);

  struct Case {
    const char* what;
    std::string user;
    std::string password;
  };
  // onLoginGuest lowers the name for the profile attempt only. The guest look-up gets "Bob" as
  // typed, which does not match the stored "bob".
  const std::vector<Case> refused = {
      {"name in capitals", "Bob", "secret12"},
      {"wrong password", "bob", "secret13"},
      {"unknown guest", "carl", "secret12"},
      // Hashed as typed when the account was made, cleaned before hashing at log-in.
      {"password with markup characters", "eve", "p<a>ss(w)'rd\"9"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Answer refusedAnswer = loginGuest(c.user, c.password);
    EXPECT_EQ(refusedAnswer.body, invalid);
    expectNoCookie(refusedAnswer);
  }

  // One activity line for the one guest log-in; it is written after the answer, and the answers
  // since show that it is in.
  std::vector<std::shared_ptr<Data::Activity>> activities;
  um_->getActivityManager()->activityCollectionGet(activities);
  const auto isGuestLogIn = [](const std::shared_ptr<Data::Activity>& a) {
    return a->getMessage() == "bob logged in" && a->getLevel() == Data::Activity::LEVEL_INFO &&
           a->getSource() == Data::Activity::SOURCE_LOGIN;
  };
  // The attempt before the token was set and the one with the wrong password, both for "bob", must
  // leave no line.
  EXPECT_EQ(std::count_if(activities.begin(), activities.end(), isGuestLogIn), 1);

  // The source is tested before the form is read, so correct credentials make no difference.
  EXPECT_EQ(body(request("loginguest", form({{"userid", "bob"}, {"password", "secret12"}}), kLocal,
                         0, AuthKey::AUTH_SOURCE_NETWORK)),
            envelope("AuthenticationFailed", 0, "Bad Source"));
}

TEST_F(UserManagerGuestTest, GuestSessionLogOutStatusAndPicture) {
  // The guest's own operations need no logged-in profile.
  const std::string picture = "\x89PNG fake picture bytes";
  // The second member shows that the picture is chosen by its name in the archive.
  hx::testing::writeZip((dir_.path() / "resources.zip").string(),
                        {{"standard/profile.png", picture}, {"standard/group.png", "group"}});

  // onLogoutGuest returns without a word for any role but guest, here the owner and then no role.
  EXPECT_TRUE(unanswered(request("logoutguest")));
  EXPECT_TRUE(unanswered(request("logoutguest", "", kLocal, 0)));
  // Source 0 is accepted because log-out tests the role alone; status and picture refuse it below.
  Answer out = call(request("logoutguest", "", kLocal, kGuest, 0, "bob"));
  EXPECT_EQ(out.body, envelope("logoutguest", 1, ""));
  EXPECT_EQ(out.field("AUTH_COOKIE"), "CLEAR");
  EXPECT_EQ(out.field("AUTH_COOKIE_TOKEN"), "<none>");

  EXPECT_EQ(body(request("gueststatus", "", kLocal, kOwner)), envelope("gueststatus", 0, ""));
  // The name "bob" is in the key, but it is told only when the role is guest.
  EXPECT_EQ(body(request("gueststatus", "", kLocal, 0, kUI, "bob")), envelope("gueststatus", 0, ""));
  EXPECT_EQ(body(request("gueststatus", "", kLocal, kGuest, kUI, "bob")),
            envelope("gueststatus", 1, "bob"));
  EXPECT_EQ(body(request("gueststatus", "", kLocal, kGuest, 0, "bob")),
            envelope("AuthenticationFailed", 0, "Bad Source"));

  for (int role : {kGuest, kOwner}) {
    Answer image = call(request("getguestimage", "", kLocal, role));
    EXPECT_EQ(image.body, picture);
    EXPECT_EQ(image.field("Content-Type"), "image/png");
    // sendResourceFile builds its own message instead of using sendResponse, and sets no sender.
    EXPECT_EQ(image.from, "");
  }
  // Too low a role gets silence, while a bad source gets an answer.
  EXPECT_TRUE(unanswered(request("getguestimage", "", kLocal, 29)));
  EXPECT_EQ(body(request("getguestimage", "", kLocal, kGuest, 0)),
            envelope("AuthenticationFailed", 0, "Bad Source"));

  // The archive is read again for each request, so removing it shows at once. The loader supplies
  // the error page itself; if it threw, sendResourceFile would leave the request unanswered.
  std::filesystem::remove(dir_.path() / "resources.zip");
  Answer missing = call(request("getguestimage", "", kLocal, kGuest));
  EXPECT_EQ(missing.body, "Error: Cannot find file...");
  EXPECT_EQ(missing.field("Content-Type"), "text/html");
}

}  // namespace
}  // namespace Nelvor::System
