// The user manager's log-in, session and password operations, through the real dispatcher, on
// real keyed profiles; e-mail goes to the loopback HTTPS account service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/guest_user.h"
#include "platform/data/guest_user_manager.h"
#include "platform/misc/config_db.h"
#include "platform/misc/settings.h"
#include "platform/system/testing/user_manager_account_fixture.h"
#include "platform/testing/scoped_config_value.h"
#include "platform/util/checksums.h"

namespace Nelvor::System {
namespace {

using Data::AuthKey;
using hx::testing::FakeAccountService;
using hx::testing::ScopedConfigValue;
using testing::Answer;
using testing::Request;
using Reply = FakeAccountService::Reply;
using Util::getSHA1Hash;

// Sends log-in, guest, session and password requests through the fixture and compares the whole
// answer text, and often the cookie fields, with written-out expectations. A test lays down a
// profile with makeProfile(), logs in by request or with login(), and reads the outcome from the
// answer as well as from the profile manager or the test peer. Steps inside a test share the
// logged-in profile, the test clock and the scripted account service, so many expectations hold
// only in the order in which they stand.
constexpr int kLocal = AuthKey::AUTH_LOCATION_LOCAL;
constexpr int kTrusted = AuthKey::AUTH_LOCATION_TRUSTED;
constexpr int kRemote = AuthKey::AUTH_LOCATION_REMOTE;
constexpr int kOwner = AuthKey::AUTH_ROLE_OWNER;
constexpr int kGuest = AuthKey::AUTH_ROLE_GUEST;

// Adds to the account fixture what several log-in tests repeat: building a log-in request, storing
// a secret question in a profile, and checking the cookie fields of an answer together.
class UserManagerLoginTest : public testing::UserManagerAccountFixture {
 protected:
  // A log-in request; `host` empty leaves the client address out.
  Request loginRequest(const std::string& name, const std::string& key, const std::string& host,
                       int location = kLocal, const std::string& extra = "") {
    // form() takes the pairs, while `extra` is appended as it is and must already be form text.
    // "safemode=1&autologin=0" therefore adds two fields, not one value.
    std::string body = form({{"profile", name}, {"password", key}});
    if (!extra.empty()) body += "&" + extra;
    Request message = request("loginprofile", body, location, 0, AuthKey::AUTH_SOURCE_UI);
    // Leaving the field out is a case of its own. In the secret question test a request without an
    // address is asked the question, while one with unreadable text for an address fails without a
    // cookie.
    if (!host.empty()) (*message)["HTTPRequest"]["HTTPHostIP"] = Data::VariantField(host);
    return message;
  }

  // The answer is kept as a SHA-1 hash, so the second log-in step has to send getSHA1Hash("rex")
  // and not the word itself. The profile must exist already, since its database is opened with its
  // name and key.
  void setSecret(const std::string& name, const std::string& key) {
    withProfileDb(name, key, [](Misc::ConfigDb& db) {
      db.setConfigValue("PROFILE", "SECRETQN", "First pet?");
      db.setConfigValue("PROFILE", "SECRETANS", getSHA1Hash("rex"));
    });
  }

  // The defaults are compared too, not skipped: expectSession(answer, "CLEAR") fails if the answer
  // names a token or a user. An owner's "SET" passes a token but expects no user; a guest's passes
  // both.
  static void expectSession(const Answer& answer, const std::string& cookie,
                            const std::string& token = "<none>",
                            const std::string& user = "<none>") {
    EXPECT_EQ(answer.field("AUTH_COOKIE"), cookie);
    EXPECT_EQ(answer.field("AUTH_COOKIE_TOKEN"), token);
    EXPECT_EQ(answer.field("AUTH_COOKIE_TOKEN_USER"), user);
    EXPECT_EQ(answer.field("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(answer.from, "UserManager");
  }
};

TEST_F(UserManagerLoginTest, ProfileLogInAnswersAndCookies) {
  makeProfile("ann", key_);
  // A profile outside the profiles folder, which a name with a path in it would reach.
  std::filesystem::copy(profileDir("ann"), dir_.path() / "stray");
  const std::string invalid = "Invalid Password. Password is Case Sensitive.";
  // The answer for an unknown profile is kept as the yardstick for the names with a path in them
  // below. Comparing with it shows that such a name cannot be told from one that does not exist,
  // even though "stray" is a real copy with the right key.
  const std::string nobody = body(loginRequest("nobody", key_, "127.0.0.1"));
  EXPECT_EQ(nobody, envelope("loginprofile", 0, invalid));

  struct Case {
    const char* what;
    std::string form;
    std::string answer;
    bool cookie;  // false: no cookie field at all
  };
  // Two kinds of failure are kept apart. A missing name, or a password that is missing or just
  // blanks, gives an empty message and leaves the cookie alone; a password that was tried and
  // failed gives the message and clears the cookie.
  const std::vector<Case> cases = {
      {"no password", form({{"profile", "ann"}}), envelope("loginprofile", 0, ""), false},
      {"blank password", form({{"profile", "ann"}, {"password", "  \t"}}),
       envelope("loginprofile", 0, ""), false},
      {"no name", form({{"password", key_}}), envelope("loginprofile", 0, ""), false},
      {"wrong password", form({{"profile", "ann"}, {"password", getSHA1Hash("x")}}),
       envelope("loginprofile", 0, invalid), true},
      // Names that are no plain folder name fail as an unknown profile does.
      {"parent folder", form({{"profile", "../stray"}, {"password", key_}}), nobody, true},
      {"parent folder, backslash", form({{"profile", "..\\stray"}, {"password", key_}}), nobody,
       true},
      {"slash", form({{"profile", "../profiles/ann"}, {"password", key_}}), nobody, true},
      {"dots", form({{"profile", ".."}, {"password", key_}}), nobody, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer = call(request("loginprofile", c.form, kLocal, 0));
    EXPECT_EQ(answer.body, c.answer);
    if (c.cookie) {
      expectSession(answer, "CLEAR");
    } else {
      EXPECT_FALSE(answer.hasCookie());
    }
    // Checked after each row, so that a row which wrongly logged in is caught where it happened
    // and does not colour the rows after it.
    EXPECT_FALSE(profiles().isProfileLoggedIn());
  }

  // A mixed-case name with blanks around the password logs the lower-case profile in.
  clock_->advance(Poco::Timespan(5, 0));
  Answer answer = call(loginRequest("Ann", "  " + key_ + " ", "192.168.1.5"));
  EXPECT_EQ(answer.body, envelope("loginprofile", 1, ""));
  expectSession(answer, "SET", kOwnerToken);
  EXPECT_EQ(profiles().getProfile(), "ann");
  EXPECT_EQ(UserManagerTestPeer::lastLoginTime(*um_), clock_->now());

  // The owner's cookie token is the one handed to the front end at application start.
  testing::RecordingService front("corehttpservice");
  // The recording service has to be running under this name before onAppStarted(), because the
  // message with the token is sent during that call and is collected by waitFor(1) afterwards.
  ASSERT_TRUE(front.startup(Nelvor::Dispatcher()));
  um_->onAppStarted();
  auto handed = front.waitFor(1);
  // An assertion that ends the test, since the next statement indexes the first message and would
  // read past the end of an empty list.
  ASSERT_EQ(handed.size(), 1u);
  const std::string token = (*handed[0])["MS_ENV_SECURITY"]["S_TOKEN"].getString();
  EXPECT_EQ(token.size(), 36u);
  expectSession(call(loginRequest("ann", key_, "10.1.2.3")), "SET", token);
  front.shutdown();
}

// Covers both steps of a log-in guarded by a secret question: which combinations of client address
// and location are asked it, and what the second request must carry to get the session cookie.
TEST_F(UserManagerLoginTest, SecretQuestionGuardsLogInsFromOutside) {
  makeProfile("ann", key_);
  setSecret("ann", key_);
  struct Case {
    const char* host;
    int location;
    int result;
  };
  // Result 1 is a full log-in and 2 asks the question. A local or trusted location is enough by
  // itself, and so is a loopback or private address; the question comes when neither holds.
  // Location 0 counts as outside, and so does a missing address. The two rows starting with 172
  // straddle the edge of the private block, which runs from 172.16 to 172.31: second number 16
  // passes, 32 is asked.
  const std::vector<Case> cases = {
      {"192.168.1.5", kRemote, 1}, {"10.0.0.7", 0, 1},  {"172.16.3.4", kRemote, 1},
      {"127.0.0.1", kRemote, 1},   {"::1", kRemote, 1}, {"fec0::1", kRemote, 1},
      {"8.8.8.8", kTrusted, 1},    {"8.8.8.8", kLocal, 1}, {"8.8.8.8", kRemote, 2},
      {"8.8.8.8", 0, 2},           {"172.32.0.1", kRemote, 2}, {"", kRemote, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " at " + std::to_string(c.location));
    Answer answer = call(loginRequest("ann", key_, c.host, c.location));
    if (c.result == 2) {
      EXPECT_EQ(answer.body, envelope("loginprofile", 2, "First pet?"));
      expectSession(answer, "CLEAR");
    } else {
      EXPECT_EQ(answer.body, envelope("loginprofile", 1, ""));
      expectSession(answer, "SET", kOwnerToken);
    }
    // Holds for result 2 as well: the profile is logged in on the server side even while the
    // answer withholds the session cookie until the question is answered.
    EXPECT_TRUE(profiles().isProfileLoggedIn());
  }

  // An address that is no address: the log-in happened, the answer says nothing.
  Answer answer = call(loginRequest("ann", key_, "not-an-address", kRemote));
  // Result 0 here does not mean that nothing happened, and unlike a wrong password it carries no
  // message and does not clear the cookie.
  EXPECT_EQ(answer.body, envelope("loginprofile", 0, ""));
  EXPECT_FALSE(answer.hasCookie());

  // The second step answers as a log-in.
  struct Step {
    const char* what;
    std::string form;
    bool verified;
  };
  // The first three rows each spoil one part of the form, namely the answer, the password or the
  // question, and keep the other two right. Together they show that all three are needed; the last
  // row has them all.
  const std::vector<Step> steps = {
      {"wrong answer",
       form({{"secretqn", "First pet?"}, {"secretans", getSHA1Hash("tom")}, {"password", key_}}),
       false},
      {"wrong password",
       form({{"secretqn", "First pet?"}, {"secretans", getSHA1Hash("rex")}, {"password", "x"}}),
       false},
      {"no question", form({{"secretans", getSHA1Hash("rex")}, {"password", key_}}), false},
      {"right", form({{"secretqn", "First pet?"}, {"secretans", getSHA1Hash("rex")},
                      {"password", key_}}),
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock_->advance(Poco::Timespan(1, 0));
    Answer second = call(request("authenticateprofile", s.form, kRemote, 0));
    // The failure carries no text, unlike the first step's message about the password, so the
    // caller does not learn which of the three parts was wrong.
    EXPECT_EQ(second.body, envelope("loginprofile", s.verified ? 1 : 0, ""));
    if (s.verified) {
      expectSession(second, "SET", kOwnerToken);
    } else {
      expectSession(second, "CLEAR");
    }
  }
}

// The safe mode flag is state of the user manager that outlives a request, so this test follows it
// through a chain of log-ins in which each request starts from what the previous one left.
TEST_F(UserManagerLoginTest, SafeModeFollowsEveryLogInRequest) {
  makeProfile("ann", key_);
  struct Case {
    std::string extra;
    std::string key;
    bool safe;
  };
  // The expected flag alternates from row to row, so from the second row on a request that left it
  // unchanged would fail. Just the value "1" turns it on: "0", "true" and a missing field all turn
  // it off.
  const std::vector<Case> cases = {
      {"safemode=1", getSHA1Hash("wrong"), true},  // also when the log-in fails
      {"", key_, false},
      {"safemode=1", key_, true},
      {"safemode=0", key_, false},
      {"safemode=1&autologin=0", key_, true},
      {"safemode=true", key_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    call(loginRequest("ann", c.key, "127.0.0.1", kLocal, c.extra));
    EXPECT_EQ(UserManagerTestPeer::safeMode(*um_), c.safe);
  }
  // A log-in without a password leaves the flag as it was.
  call(loginRequest("ann", key_, "127.0.0.1", kLocal, "safemode=1"));
  // Asks for safe mode off right after the request above has turned it on, but carries no
  // password. The flag must still be on afterwards, which shows that the password is checked
  // before the flag is touched.
  call(request("loginprofile", "safemode=0&profile=ann", kLocal, 0));
  EXPECT_TRUE(UserManagerTestPeer::safeMode(*um_));
}

// Logs a guest in through the same "loginprofile" operation while the owner is logged in, and
// shows what has to be in place first: a stored guest, both pieces of the guest token, the exact
// name and the right password.
TEST_F(UserManagerLoginTest, GuestsLogInWithTheInstallationsGuestToken) {
  makeProfile("ann", key_);
  login("ann", key_);
  auto guest = std::make_shared<Data::GuestUser>("Bob", getSHA1Hash("bob-pass"));
  ASSERT_TRUE(um_->getGuestUserManager()->guestUserAdd(guest));
  // The owner's log-in time is noted and the clock then moved on by a minute, so that the later
  // comparison can show that a guest's log-in does not count as the owner's.
  const Poco::Timestamp loggedIn = UserManagerTestPeer::lastLoginTime(*um_);
  clock_->advance(Poco::Timespan(60, 0));
  const std::string guestForm = form({{"profile", "Bob"}, {"password", getSHA1Hash("bob-pass")}});
  const std::string unknown =
      envelope("loginprofile", 0, "Profile already logged in. Failed to Login");

  {
    // Without the two pieces of the token there is no guest log-in.
    Answer answer = call(request("loginprofile", guestForm, kRemote, 0));
    EXPECT_EQ(answer.body, unknown);
    expectSession(answer, "CLEAR");
  }
  {
    ScopedConfigValue first(Misc::Config::kGuestTokenFirst, "gt4a");
    // The second piece has seven characters where the accepted pair below has four each. A piece
    // of the wrong size is treated like a missing one, with the same refusal.
    ScopedConfigValue second(Misc::Config::kGuestTokenSecond, "toolong");
    Answer answer = call(request("loginprofile", guestForm, kRemote, 0));
    EXPECT_EQ(answer.body, unknown);
  }

  // The pieces are secrets: whatever shows the settings shows their names only.
  EXPECT_TRUE(Misc::isSecretSetting(Misc::Config::kGuestTokenFirst));
  EXPECT_TRUE(Misc::isSecretSetting(Misc::Config::kGuestTokenSecond));
  // These two stay set until the end of the test, unlike the pair in the block above, because the
  // lower-case and wrong-password tries below must fail for their own reason and not for lack of a
  // token.
  ScopedConfigValue first(Misc::Config::kGuestTokenFirst, "gt4a");
  ScopedConfigValue second(Misc::Config::kGuestTokenSecond, "9zQe");
  Answer answer = call(request("loginprofile", guestForm, kRemote, 0));
  // A successful guest log-in answers under the type "loginguest", while the refusals above and
  // below keep "loginprofile". A caller can tell from the type which kind of session it has.
  EXPECT_EQ(answer.body, envelope("loginguest", 1, ""));
  // The token is the two pieces joined in order, four and four characters making eight, and the
  // guest's name as stored goes into the user field, which an owner's cookie leaves out.
  expectSession(answer, "SET", "gt4a9zQe", "Bob");
  EXPECT_EQ(UserManagerTestPeer::lastLoginTime(*um_), loggedIn);

  // The guest is looked up by the name as typed, not lower-cased.
  Answer lower = call(request(
      "loginprofile", form({{"profile", "bob"}, {"password", getSHA1Hash("bob-pass")}}), kRemote,
      0));
  EXPECT_EQ(lower.body, unknown);
  expectSession(lower, "CLEAR");
  Answer wrong = call(request(
      "loginprofile", form({{"profile", "Bob"}, {"password", getSHA1Hash("other")}}), kRemote, 0));
  EXPECT_EQ(wrong.body, unknown);

  // The activity is written after the answer; the answers since show that it is in.
  std::vector<std::shared_ptr<Data::Activity>> activities;
  um_->getActivityManager()->activityCollectionGet(activities);
  // Message, level and source must all match, so unrelated activities in the list are not counted.
  // The total of exactly one shows that the refused tries for this guest did not leave a log-in
  // entry as well.
  const auto isGuestLogIn = [](const std::shared_ptr<Data::Activity>& a) {
    return a->getMessage() == "Bob logged in" && a->getLevel() == Data::Activity::LEVEL_INFO &&
           a->getSource() == Data::Activity::SOURCE_LOGIN;
  };
  EXPECT_EQ(std::count_if(activities.begin(), activities.end(), isGuestLogIn), 1);
}

// Locking and logging out both clear the cookie, but just logging out closes the profile. The
// order matters: the remote log-out has to come while the profile is still open, to show that it
// stays open.
TEST_F(UserManagerLoginTest, SessionLockAndLogOut) {
  makeProfile("ann", key_);
  const std::string noProfile =
      envelope("Profile Unavailable", 0, "No Profile Available for Operation");
  // Without a profile the answer's type is "Profile Unavailable" and not the operation's name. The
  // same answer after the log-out at the end shows that the manager is back in this state.
  EXPECT_EQ(body(request("locksession")), noProfile);
  login("ann", key_);

  Answer locked = call(request("locksession"));
  EXPECT_EQ(locked.body, envelope("locksession", 1, ""));
  expectSession(locked, "CLEAR");
  EXPECT_EQ(body(request("locksession", "", kLocal, kGuest)),
            envelope("AuthenticationFailed", 0, "Bad Role"));

  // A log-out from a remote location is refused with result 0 and no cookie field, so the caller's
  // session is left as it was. The same request from a trusted location goes through.
  Answer remote = call(request("logoutprofile", "", kRemote));
  EXPECT_EQ(remote.body, envelope("logoutprofile", 0, ""));
  EXPECT_FALSE(remote.hasCookie());
  EXPECT_TRUE(profiles().isProfileLoggedIn());

  Answer out = call(request("logoutprofile", "", kTrusted));
  EXPECT_EQ(out.body, envelope("logoutprofile", 1, ""));
  expectSession(out, "CLEAR");
  EXPECT_FALSE(profiles().isProfileLoggedIn());
  EXPECT_EQ(body(request("logoutprofile")), noProfile);
}

TEST_F(UserManagerLoginTest, AuthenticationInfoDescribesTheRequest) {
  // Builds the complete expected document, including its fixed elements, so a change in the order
  // or the set of elements fails the test. Arguments are placed unescaped: callers pass text as it
  // should appear in the answer.
  const auto info = [](const std::string& profile, const std::string& displayName,
                       const std::string& peer, int authenticated, int guest,
                       const std::string& guestName, int remote) {
    return "<authenticationinfo><info><profile>" + profile + "</profile><displayname>" +
           displayName + "</displayname><peerid>" + peer + "</peerid><authenticated>" +
           std::to_string(authenticated) + "</authenticated><isguestauthenticated>" +
           std::to_string(guest) + "</isguestauthenticated><guestname>" + guestName +
           "</guestname><hash>sha1</hash><guesthash>sha1</guesthash><guesthashurl></guesthashurl>"
           "<isremote>" +
           std::to_string(remote) +
           "</isremote><reasoncode>0</reasoncode><OS>NELVOR_WIN32</OS></info>"
           "</authenticationinfo>";
  };
  EXPECT_EQ(body(request("getauthenticationinfo")), info("", "", "", 0, 0, "", 0));
  // A guest is described even when no profile is logged in: the profile fields stay empty, while
  // the guest flag, the guest's name and the remote flag come from the request itself.
  EXPECT_EQ(body(request("getauthenticationinfo", "", kRemote, kGuest, 70, "Bob")),
            info("", "", "", 0, 1, "Bob", 1));
  EXPECT_EQ(body(request("getauthenticationinfo", "", kLocal, 0, 50)),
            envelope("AuthenticationFailed", 0, "Bad Source"));

  // The display name is the id text of the peer id, escaped.
  makeProfile("ann", key_);
  withProfileDb("ann", key_, [](Misc::ConfigDb& db) {
    db.setConfigValue("PROFILE", "PEERID", "ann<&>~home@example.net");
  });
  login("ann", key_);
  const std::string peer = profiles().getPeerID().toString();
  EXPECT_EQ(peer, "ann<&>~home@example.net");
  EXPECT_EQ(body(request("getauthenticationinfo", "", kTrusted, kOwner, 100)),
            info("ann", "ann&lt;&amp;&gt;~home", peer, 1, 0, "", 0));
  EXPECT_EQ(body(request("getauthenticationinfo", "", kRemote, kGuest, 70, "Bob")),
            info("ann", "ann&lt;&amp;&gt;~home", peer, 0, 1, "Bob", 1));
  // Role 0 is neither owner nor guest, so both flags are 0 and the name "Bob" sent along is
  // dropped. The profile's own fields are still filled in, because they come from the logged-in
  // profile and not from the caller.
  EXPECT_EQ(body(request("getauthenticationinfo", "", kLocal, 0, 70, "Bob")),
            info("ann", "ann&lt;&amp;&gt;~home", peer, 0, 0, "", 0));
}

TEST_F(UserManagerLoginTest, AuthURLForGuestsAndOwner) {
  // Nobody logged in: an empty query, for a guest as for the owner's refusal.
  EXPECT_EQ(body(request("getauthurl", "", kRemote, kGuest, 70, "Bob")), "");
  EXPECT_EQ(body(request("getauthurl", "", kRemote, 0, 70, "")), "");
  EXPECT_EQ(body(request("getauthurl")),
            envelope("Profile Unavailable", 0, "No Profile Available for Operation"));
  // Nobody is logged in here either, yet the answer is about the role. The role is therefore
  // checked before the profile, and an unknown role does not learn whether one is open.
  EXPECT_EQ(body(request("getauthurl", "", kLocal, 99)),
            envelope("AuthenticationFailed", 0, "Bad Role"));

  makeProfile("ann", key_);
  login("ann", key_);
  const std::string guestQuery = body(request("getauthurl", "", kRemote, kGuest, 70, "Bob"));
  EXPECT_EQ(guestQuery, profiles().generateURLAuth("Bob"));
  // Equal positions mean that the first "&tu=" in the query is the one followed by Bob and "&th=",
  // so the guest's name is not preceded by another user field.
  EXPECT_EQ(guestQuery.find("&tu=Bob&th="), guestQuery.find("&tu="));
  // With a profile logged in, a caller without a name gets the three fields with empty values, not
  // the empty text that the same request got before the log-in.
  EXPECT_EQ(body(request("getauthurl", "", kRemote, 0, 70, "")), "ts=&tu=&th=");
  const std::string ownerQuery = body(request("getauthurl"));
  EXPECT_EQ(ownerQuery, profiles().generateURLAuth("ann@example.net"));
  EXPECT_EQ(body(request("getauthurl", "", kLocal, kOwner, 50)),
            envelope("AuthenticationFailed", 0, "Bad Source"));
}

TEST_F(UserManagerLoginTest, PasswordChangeKeepsTheSession) {
  makeProfile("ann", key_);
  login("ann", key_);
  const std::string newKey = getSHA1Hash("battery staple 9");
  struct Case {
    const char* what;
    std::string form;
  };
  // These run before the real change, while the old key is still valid, so each row fails for the
  // reason it names. None of them touches the cookie, so a failed change does not end the session.
  for (const Case& c : std::vector<Case>{
           {"wrong old password", form({{"oldpassword", getSHA1Hash("x")}, {"newpassword", newKey}})},
           {"no new password", form({{"oldpassword", key_}})},
           {"no old password", form({{"newpassword", newKey}})},
       }) {
    SCOPED_TRACE(c.what);
    Answer answer = call(request("updatepassword", c.form));
    EXPECT_EQ(answer.body, envelope("updatepassword", 0, ""));
    EXPECT_FALSE(answer.hasCookie());
  }
  Answer changed =
      call(request("updatepassword", form({{"oldpassword", key_}, {"newpassword", newKey}})));
  EXPECT_EQ(changed.body, envelope("updatepassword", 1, ""));
  // The cookie is sent again with the same owner token as at log-in, so a front end holding the
  // old cookie and one taking the new one belong to the same session.
  expectSession(changed, "SET", kOwnerToken);
  EXPECT_TRUE(profiles().authenticateCurrentProfile("ann", newKey));
  // The old password in this form is stale by now, but the guest gets "Bad Role" and not a failed
  // change: the role is refused before the form counts.
  EXPECT_EQ(body(request("updatepassword", form({{"oldpassword", key_}, {"newpassword", newKey}}),
                         kLocal, kGuest)),
            envelope("AuthenticationFailed", 0, "Bad Role"));
}

// Resets the owner's password and follows the new one out by mail. The refusals come first so that
// the account service can be shown to have received nothing before the one reset that is allowed.
TEST_F(UserManagerLoginTest, PasswordResetIsMailedToTheOwner) {
  account_.reply("sendemail", Reply::envelope("sendemail", 1, "Email Sent"));
  const auto reset = [&](const std::string& host, int location = kLocal) {
    Request message = request("resetpassword", "", location, 0);
    if (!host.empty()) (*message)["HTTPRequest"]["HTTPHostIP"] = Data::VariantField(host);
    return message;
  };
  const std::string failed = envelope("resetpassword", 0, "Failed to Reset Password");
  const std::string remote =
      envelope("resetpassword", 0, "Cannot reset password from a remote location!");
  EXPECT_EQ(body(reset("127.0.0.1")), failed);  // nobody logged in

  makeProfile("ann", key_);
  login("ann", key_);
  // The contact address is given another domain than the profile's id, so the checks below can
  // tell the address the mail goes to from the id named in its subject and text.
  ASSERT_TRUE(profiles().getConfigDB()->peerUpdate(profiles().getPeerID(), "ann@example.com", "",
                                                   "", "", 0));
  EXPECT_EQ(body(reset("")), failed);
  // Unlike a log-in, a reset needs both conditions: a public address is refused even at a local
  // location, and a private address is refused at the remote one.
  EXPECT_EQ(body(reset("8.8.8.8")), remote);
  EXPECT_EQ(body(reset("192.168.0.9", kRemote)), remote);
  EXPECT_TRUE(unanswered(reset("no address")));
  EXPECT_EQ(body(request("resetpassword", "", kLocal, 0, 50)),
            envelope("AuthenticationFailed", 0, "Bad Source"));
  EXPECT_TRUE(account_.requests("sendemail").empty());

  EXPECT_EQ(body(reset("192.168.0.9", kTrusted)), envelope("resetpassword", 1, ""));
  const auto mails = account_.requests("sendemail");
  ASSERT_EQ(mails.size(), 1u);
  // The texts are encoded once before the form encodes them.
  std::string subject;
  std::string message;
  // The service has undone the form's own encoding, and one layer is left, which is why the
  // recipient still reads with %40 in place of the at sign. Subject and message are decoded here
  // before they are compared.
  Poco::URI::decode(mails[0].field("subject"), subject);
  Poco::URI::decode(mails[0].field("message"), message);
  EXPECT_EQ(subject, "Nelvor Password Reset for ann@example.net");
  EXPECT_EQ(mails[0].field("name"), "ann");
  EXPECT_EQ(mails[0].field("toemail"), "ann%40example.com");
  const std::string prefix =
      "Your Password has been reset. It is recommended you change the password once you "
      "login.\r\n\r\n-----------------------------------\r\n\r\nID: ann@example.net\r\n\r\n"
      "Password: ";
  // Must stop the test on a mismatch: the calls below start at the end of the prefix, and substr()
  // throws when the message is shorter than that.
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);
  // The new password is the 11 characters after the prefix. The following check takes all that
  // remains from there on, so a longer or shorter password would fail it.
  const std::string password = message.substr(prefix.size(), 11);
  EXPECT_EQ(message.substr(prefix.size() + 11),
            "\r\n\r\n-----------------------------------\r\n\r\n");
  EXPECT_TRUE(profiles().authenticateCurrentProfile("ann", getSHA1Hash(password)));

  // A mail that does not go out still leaves the password reset.
  account_.reply("sendemail", Reply::envelope("sendemail", 0, "Refused"));
  EXPECT_EQ(body(reset("::1")),
            envelope("resetpassword", 1,
                     "Failed to Send Email. Check if you are connected to the Internet!"));
  // The password from the first mail no longer fits, which shows that the second reset took effect
  // although its own mail was refused and result 1 came with a warning text.
  EXPECT_FALSE(profiles().authenticateCurrentProfile("ann", getSHA1Hash(password)));

  // Without a usable address nothing is reset.
  for (const char* email : {"not-an-email", ""}) {
    SCOPED_TRACE(email);
    ASSERT_TRUE(
        profiles().getConfigDB()->peerUpdate(profiles().getPeerID(), email, "", "", "", 0));
    EXPECT_EQ(body(reset("127.0.0.1")),
              envelope("resetpassword", 0, "Invalid Email or Empty Email Address Setup"));
  }
  // One mail from the reset that worked and one that the service refused. The two tries with an
  // unusable address added none.
  EXPECT_EQ(account_.requests("sendemail").size(), 2u);
}

}  // namespace
}  // namespace Nelvor::System
