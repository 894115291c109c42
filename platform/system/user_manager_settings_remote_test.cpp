// The user manager's settings operations, through the real dispatcher, on a real keyed profile;
// a changed e-mail goes to the loopback HTTPS account service.
#include <Poco/DateTime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/data/config_manager.h"
#include "platform/data/variant.h"
#include "platform/misc/config_db.h"
#include "platform/misc/settings.h"
#include "platform/system/testing/user_manager_account_fixture.h"
#include "platform/util/checksums.h"
#include "platform/util/rotating_token.h"

namespace Nelvor::System {
namespace {

using Data::AuthKey;
using hx::testing::FakeAccountService;
using testing::Request;
using Reply = FakeAccountService::Reply;
using Util::getSHA1Hash;

// Sends settings requests to a running user manager and checks both the XML reply and what was
// stored behind it. A profile save ends up in several places: the peer row, the PROFILE rows of
// the config table, profile.vr and, for a changed address, a request to the fake account service.
// Port changes go to configex.xml, while the running system keeps its ports until a restart. Both
// setters need a form token whose age depends on the test clock, so tests about expiry move the
// clock and then ask for the token to renew it.
constexpr int kLocal = AuthKey::AUTH_LOCATION_LOCAL;
constexpr int kOwner = AuthKey::AUTH_ROLE_OWNER;
constexpr int kUI = AuthKey::AUTH_SOURCE_UI;

// Fixture with the profile "ann" logged in and known values in each store the settings operations
// read. Its helpers build request forms, read the stores directly and spell out the expected
// documents, so a reply can be checked against the stored state rather than against another reply.
class UserManagerSettingsTest : public testing::UserManagerAccountFixture {
 protected:
  void SetUp() override {
    UserManagerAccountFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // profile would be built on a half-made fixture.
    if (HasFatalFailure()) return;
    makeProfile("ann", key_, "Tom & Jerry", "pets & \"toys\"");
    // The rows are written straight into the profile's database before the log-in below, so the
    // session already starts with a secret question and answer. The answer is kept as a SHA-1
    // digest, which is why the forms carry digests too.
    withProfileDb("ann", key_, [](Misc::ConfigDb& db) {
      db.setConfigValue("PROFILE", "SECRETQN", "First <pet>?");
      db.setConfigValue("PROFILE", "SECRETANS", getSHA1Hash("rex"));
    });
    login("ann", key_);
  }

  // Asking for the token is also what renews it: once it is more than 600 seconds old, the next
  // call returns a new one. Some tests therefore call this and ignore the result.
  std::string formToken() { return um_->getFormToken()->getToken(); }

  // The profile's details form with a valid token; `drop` leaves a field out, `set` replaces one.
  std::string profileForm(const std::vector<std::string>& drop = {},
                          const std::vector<std::pair<std::string, std::string>>& set = {}) {
    // The defaults form a request that passes the checks, so a test that changes one field knows
    // what caused a refusal. The e-mail equals the stored one, and thus a form that leaves it
    // alone sends nothing to the account service.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"token", formToken()},          {"profileimage", ""},
        {"hint", "blue sky"},            {"displayname", "Ann <b>Bee</b>"},
        {"secretqn", "Favourite colour?"}, {"secretans", getSHA1Hash("green")},
        {"location", "Paris"},           {"email", "ann@mail.example"},
        {"dateformat", "%Y/%m/%d"},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [name, value] : fields) {
      // Dropping wins over replacing: a name in both lists is skipped here, and the second loop
      // does not add it back because it still finds the name in `fields`.
      if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
      for (const auto& [other, replacement] : set) {
        if (other == name) value = replacement;
      }
      out.emplace_back(name, value);
    }
    // Names that are not among the defaults, such as "profileuserdatadir", are appended after
    // them. Without this pass an extra field in `set` would vanish from the form unnoticed.
    for (const auto& [name, value] : set) {
      bool known = false;
      for (const auto& [present, unused] : fields) known = known || present == name;
      if (!known) out.emplace_back(name, value);
    }
    return form(out);
  }

  // Reads the logged-in profile's own peer row from the database. Any `which` other than "email"
  // or "location" yields the name, so a misspelt field would compare against the name instead of
  // failing by itself.
  std::string peerField(const std::string& which) {
    std::string email, lastOnline, location, name;
    int offset = 0;
    um_->getConfigDB()->peerGet(um_->getProfileManager()->getPeerID(), email, lastOnline, location,
                                name, offset);
    if (which == "email") return email;
    if (which == "location") return location;
    return name;
  }

  std::string config(const std::string& name) {
    // The fallback text lets a test tell a missing row from one that is stored empty.
    return um_->getConfigManager()->getConfigValue("PROFILE", name, "<none>");
  }

  // Returns the whole text of configex.xml so that a test can show that a refused request left the
  // file as it was. A file that cannot be opened gives an empty string.
  std::string configEx() {
    std::ifstream in(dir_.path() / "configex.xml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Loads the ports from the settings file rather than from the values in effect. The pair is UDP
  // first, then HTTP, the reverse of the parameter order in systemSettings().
  std::pair<int, int> filePorts() {
    int udp = -1, http = -1;
    Nelvor::Settings()->getConfigEx()->loadFromConfig(udp, http);
    return {udp, http};
  }

  // Starts the user manager anew after the settings were read with these ports, as the next
  // start of the system does; the profile is logged in again.
  void restart(int udpPort, int httpPort) {
    // The old manager is shut down and destroyed before the settings are initialised again, and
    // the new one is built only afterwards, so it starts with the new ports. Passing -1 for both
    // leaves the choice to the file: with 8080 stored there, the restarted system runs on 8080.
    um_->shutdown();
    um_.reset();
    Nelvor::Settings()->getConfigEx()->init(root_, udpPort, httpPort);
    um_ = std::make_unique<UserManager>();
    ASSERT_TRUE(um_->init(""));
    ASSERT_TRUE(um_->startup(Nelvor::Dispatcher()));
    login("ann", key_);
  }

  // Builds the expected document. "httpport" is the port now in use, while the two elements ending
  // in "act" carry the ports stored for the next start; "udpport" is 0 in each case tested here.
  // After 8080 is saved on a system running on 10001, the call is systemSettings(10001, 8080, 0).
  static std::string systemSettings(int inEffect, int http, int udp) {
    return "<settings><systemsettings><httpport>" + std::to_string(inEffect) +
           "</httpport><udpport>0</udpport><httpportact>" + std::to_string(http) +
           "</httpportact><udpportact>" + std::to_string(udp) +
           "</udpportact></systemsettings></settings>";
  }

  // The expected document for the state SetUp leaves behind. The escapes are written out by hand,
  // so the check does not lean on the encoder it is meant to test, and "secretans" is empty
  // although an answer is stored.
  std::string profileDocument(const std::string& isRemote) {
    const std::string root = root_ + "\\profiles\\ann";
    return "<settings><profilesettings><nickname>ann</nickname><peerid>ann@example.net</peerid>"
           "<profileroot>" + root + "</profileroot><location>Lyon</location>"
           "<displayname>Tom &amp; Jerry</displayname><email>ann@mail.example</email>"
           "<secretqn>First &lt;pet&gt;?</secretqn><secretans></secretans>"
           "<hint>pets &amp; &quot;toys&quot;</hint><dateformat>%d-%m-%Y</dateformat>"
           "<isremote>" + isRemote + "</isremote><profileuserdatadir>" + root +
           "\\userdata</profileuserdatadir></profilesettings></settings>";
  }
};

using UserManagerSettingsRefusalTest = testing::UserManagerAccountFixture;

// The refusal test runs these five through the same three checks, so an operation added here must
// refuse with the same texts.
const char* const kOperations[] = {"getprofilesettings", "setprofilesettings",
                                   "getsystemsettings", "setsystemsettings",
                                   "getgeneralsettings"};

// Uses the plain account fixture, which has no profile logged in, so that the third check can
// reach the missing-profile refusal.
TEST_F(UserManagerSettingsRefusalTest, RefusedWithoutSourceRoleOrProfile) {
  int udp = -1, http = -1;
  Nelvor::Settings()->getConfigEx()->loadFromConfig(udp, http);
  // The token is genuine, so the refusal further down is due to the missing profile and not to the
  // form.
  const std::string token = um_->getFormToken()->getToken();
  for (const char* operation : kOperations) {
    SCOPED_TRACE(operation);
    // The role is the owner's and only the source, 50, is wrong; the next check turns this round
    // with a good source and a guest's role.
    EXPECT_EQ(body(request(operation, "", kLocal, kOwner, 50)),
              envelope("AuthenticationFailed", 0, "Bad Source"));
    EXPECT_EQ(body(request(operation, "", kLocal, AuthKey::AUTH_ROLE_GUEST, kUI)),
              envelope("AuthenticationFailed", 0, "Bad Role"));
    // The form asks for port 81, so a setter that went ahead in spite of the refusal would show up
    // in the port comparison after the loop.
    EXPECT_EQ(body(request(operation, form({{"token", token}, {"httpport", "81"}}))),
              envelope("Profile Unavailable", 0, "No Profile Available for Operation"));
  }
  int udpAfter = -1, httpAfter = -1;
  Nelvor::Settings()->getConfigEx()->loadFromConfig(udpAfter, httpAfter);
  EXPECT_EQ(std::make_pair(udpAfter, httpAfter), std::make_pair(udp, http));
}

// The stored answer never leaves; texts that may hold markup come back escaped; "isremote" is 1
// only for requests that came through the relay.
TEST_F(UserManagerSettingsTest, ProfileSettingsDocument) {
  EXPECT_EQ(body(request("getprofilesettings")), profileDocument("0"));
  EXPECT_EQ(body(request("getprofilesettings", "", 50)), profileDocument("1"));
  // AUTH_LOCATION_REMOTE does not count as the relay here: only the request with location 50 above
  // gives "1".
  EXPECT_EQ(body(request("getprofilesettings", "", AuthKey::AUTH_LOCATION_REMOTE)),
            profileDocument("0"));
}

TEST_F(UserManagerSettingsTest, ProfileSettingsAreStoredAndTheNewEmailGoesToTheAccountService) {
  // The fake service's reply has to be in place before the request, because the save asks the
  // service about a changed address while it is being handled.
  account_.reply("updateemail", Reply::envelope("updateemail", 1, "Email updated"));
  EXPECT_EQ(body(request("setprofilesettings",
                         profileForm({}, {{"email", "new@mail.example"},
                                          {"profileuserdatadir", "D:\\Shared (old)"}}))),
            envelope("profilesettings", 1, ""));
  const auto sent = account_.requests("updateemail");
  ASSERT_EQ(sent.size(), 1u);
  // The address travels encoded once more inside the form, as the account service expects it.
  EXPECT_EQ(sent[0].field("email"), "new%40mail.example");
  EXPECT_EQ(sent[0].field("id"), "ann");

  EXPECT_EQ(peerField("email"), "new@mail.example");
  EXPECT_EQ(peerField("location"), "Paris");
  EXPECT_EQ(peerField("name"), "Ann Bee");  // the tag is gone
  EXPECT_EQ(config("SECRETQN"), "Favourite colour?");
  EXPECT_EQ(config("SECRETANS"), getSHA1Hash("green"));
  EXPECT_EQ(config("DateFormat"), "%Y/%m/%d");
  // Parentheses in the folder are stored as character references: "(old)" becomes "&#40;old&#41;"
  // in the config row.
  EXPECT_EQ(config("USERDIR"), "D:\\Shared &#40;old&#41;");
  const std::string settings = body(request("getprofilesettings"));
  EXPECT_NE(settings.find("<displayname>Ann Bee</displayname><email>new@mail.example</email>"
                          "<secretqn>Favourite colour?</secretqn><secretans></secretans>"
                          "<hint>blue sky</hint><dateformat>%Y/%m/%d</dateformat>"),
            std::string::npos)
      << settings;
  // The stored reference is escaped once more on its way into the document, so "&#40;" is read
  // back as "&amp;#40;". A client has to undo both layers to get the folder's real name.
  EXPECT_NE(settings.find("<profileuserdatadir>D:\\Shared &amp;#40;old&amp;#41;"
                          "</profileuserdatadir>"),
            std::string::npos)
      << settings;

  // The same e-mail is not sent again; an omitted hint and display name are stored empty; an
  // empty answer keeps the stored one.
  EXPECT_EQ(body(request("setprofilesettings",
                         profileForm({"hint", "displayname"},
                                     {{"email", "new@mail.example"}, {"secretans", ""}}))),
            envelope("profilesettings", 1, ""));
  // Still one request in total: the address was stored by the first save, so the second one does
  // not count as a change.
  EXPECT_EQ(account_.requests("updateemail").size(), 1u);
  // The hint and display name are read from the profile's own file as well, since the display name
  // is kept both there and in the peer row and the two must agree.
  Data::VariantRow details;
  ASSERT_TRUE(details.read((profileDir("ann") / "profile.vr").string()));
  EXPECT_EQ(details["hint"].getString(), "");
  EXPECT_EQ(details["displayname"].getString(), "");
  EXPECT_EQ(peerField("name"), "");
  EXPECT_EQ(config("SECRETANS"), getSHA1Hash("green"));
}

// A form without a valid token or a required field is refused before anything is stored; the
// token handed out stays valid until it has been renewed twice.
TEST_F(UserManagerSettingsTest, ProfileSettingsNeedTokenAndRequiredFields) {
  // The message is empty in each of these cases, so the reply does not tell the caller what was
  // missing.
  const std::string failure = envelope("profilesettings", 0, "");
  const std::string issued = formToken();
  struct Case {
    const char* what;
    std::string form;
  };
  // All forms are built before the first is sent. The clock stands still meanwhile, so they share
  // one valid token and each has a single ground for refusal; in the last it is "%zz", which is no
  // valid percent escape.
  const std::vector<Case> cases = {
      {"no token", profileForm({"token"})},
      {"foreign token", profileForm({}, {{"token", "not-a-token"}})},
      {"no secret question", profileForm({"secretqn"})},
      {"no secret answer", profileForm({"secretans"})},
      {"no location", profileForm({"location"})},
      {"no e-mail", profileForm({"email"})},
      {"undecodable form", profileForm() + "&location=%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(body(request("setprofilesettings", c.form)), failure);
  }
  // The forms carry "Paris" and a new question, so the old values show that none of them was
  // stored even in part.
  EXPECT_EQ(peerField("location"), "Lyon");
  EXPECT_EQ(config("SECRETQN"), "First <pet>?");

  clock_->advanceSeconds(601);
  formToken();  // the first renewal: the issued token is the previous one
  // profileForm() asks for the current token before replacing it with `issued`. That causes no
  // further renewal, because the clock has not moved since the call above.
  EXPECT_EQ(body(request("setprofilesettings",
                         profileForm({}, {{"token", issued}, {"location", "Nice"}}))),
            envelope("profilesettings", 1, ""));
  EXPECT_EQ(peerField("location"), "Nice");
  clock_->advanceSeconds(601);
  formToken();  // the second renewal
  // After the second renewal the current and the previous token are both newer than `issued`, so
  // the same kind of form that was accepted for "Nice" is now refused.
  EXPECT_EQ(body(request("setprofilesettings",
                         profileForm({}, {{"token", issued}, {"location", "Metz"}}))),
            failure);
  EXPECT_EQ(peerField("location"), "Nice");
  EXPECT_TRUE(account_.requests("updateemail").empty());
}

// Each case changes one field of a valid form, so the message can be traced to one check. The
// comparisons work on digests: the first case sends the SHA-1 of "Favourite colour?", which is
// also the question in the default form.
TEST_F(UserManagerSettingsTest, ProfileSettingsChecksAnswerWithTheirText) {
  account_.reply("updateemail", Reply::envelope("updateemail", 0, "Email already registered"));
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> set;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"answer is the question's digest", {{"secretans", getSHA1Hash("Favourite colour?")}},
       "Bad Secret Qn Ans"},
      {"question is the password", {{"secretqn", "correct horse"}}, "Bad Secret Qn"},
      {"answer is the password digest", {{"secretans", key_}},
       "Password and Secret Answer cannot be the same"},
      {"answer is the hint's digest", {{"secretans", getSHA1Hash("blue sky")}},
       "Secret Ans and Hint cannot be the same"},
      {"hint is the password", {{"hint", "correct horse"}}, "Bad Hint"},
      {"empty e-mail", {{"email", ""}}, "Invalid Email"},
      {"missing picture", {{"profileimage", (dir_.path() / "none.png").string()}},
       "Profile Image is invalid"},
      {"e-mail refused", {{"email", "taken@mail.example"}}, "Email already registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(body(request("setprofilesettings", profileForm({}, c.set))),
              envelope("profilesettings", 0, c.message));
    // This holds for the address the service refused too: the service is asked before the peer row
    // is written, so a refusal leaves the whole row as it was.
    EXPECT_EQ(peerField("location"), "Lyon");
  }
  EXPECT_EQ(account_.requests("updateemail").size(), 1u);

  // The user data folder is taken even when the update is refused.
  EXPECT_EQ(body(request("setprofilesettings",
                         profileForm({}, {{"secretans", key_}, {"profileuserdatadir", "E:\\Data"}}))),
            envelope("profilesettings", 0, "Password and Secret Answer cannot be the same"));
  EXPECT_EQ(config("USERDIR"), "E:\\Data");
}

// Follows the ports through a save and a restart, to keep apart what the system runs on and what
// the file holds for the next start.
TEST_F(UserManagerSettingsTest, SystemSettingsReportPortsInEffectAndForTheNextStart) {
  restart(41234, 10001);
  EXPECT_EQ(body(request("getsystemsettings")), systemSettings(10001, 10001, 41234));

  EXPECT_EQ(body(request("setsystemsettings", form({{"token", formToken()}, {"httpport", "8080"}}))),
            envelope("systemsettings", 1, ""));
  // Saving the HTTP port also resets the stored UDP port, here from 41234 to 0, while the port in
  // use stays 10001.
  EXPECT_EQ(body(request("getsystemsettings")), systemSettings(10001, 8080, 0));
  EXPECT_EQ(Nelvor::Settings()->getSetting("HttpPort").getInt(), 10001);

  // A setter that saves the settings held in memory keeps the ports for the next start.
  EXPECT_EQ(body(request("setwanlanredirect", form({{"enable", "0"}}))),
            envelope("setwanlanredirect", 1, ""));
  EXPECT_EQ(body(request("getsystemsettings")), systemSettings(10001, 8080, 0));
  // Sets an unrelated value and saves the settings from memory directly. The file must still hold
  // 8080 and 0 afterwards, not the 10001 the system is running on.
  Nelvor::Settings()->getConfigEx()->setValue("SSLAccess", Data::VariantField(true));
  ASSERT_TRUE(Nelvor::Settings()->getConfigEx()->save());
  EXPECT_EQ(body(request("getsystemsettings")), systemSettings(10001, 8080, 0));

  // The next start takes the written HTTP port up and draws a new UDP port.
  restart(-1, -1);
  // The UDP port is drawn at the start, so the test can only check its lower bound and then
  // expects that same number in the document.
  const int udp = Nelvor::Settings()->getSetting("UDPPort").getInt();
  EXPECT_GE(udp, 30000);
  EXPECT_EQ(body(request("getsystemsettings")), systemSettings(8080, 8080, udp));
}

// The text is converted by its leading number: "80x" gives 80, " 42" gives 42, and text without
// one, "abc" or "", gives 0. The reply reports success for all of them, so the stored value is
// what tells them apart.
TEST_F(UserManagerSettingsTest, SystemSettingsPortConversion) {
  struct Case {
    const char* sent;
    int stored;
  };
  const std::vector<Case> cases = {
      {"8080", 8080}, {"abc", 0}, {"80x", 80}, {" 42", 42}, {"", 0}, {"-1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(body(request("setsystemsettings", form({{"token", formToken()}, {"httpport", c.sent}}))),
              envelope("systemsettings", 1, ""));
    // The UDP port comes first in this pair and is 0 after each save, whatever was sent as the
    // HTTP port.
    EXPECT_EQ(filePorts(), std::make_pair(0, c.stored));
  }
  // "abc" leaves 0, from which the next start falls back to 10001.
  EXPECT_EQ(body(request("setsystemsettings", form({{"token", formToken()}, {"httpport", "abc"}}))),
            envelope("systemsettings", 1, ""));
  restart(-1, -1);
  EXPECT_EQ(Nelvor::Settings()->getSetting("HttpPort").getInt(), 10001);
}

TEST_F(UserManagerSettingsTest, SystemSettingsRefusedWithoutValidTokenOrPort) {
  // Two renewals, each 601 seconds on, push `issued` out of the current and the previous place, so
  // it can serve as an expired token below.
  const std::string issued = formToken();
  clock_->advanceSeconds(601);
  formToken();
  clock_->advanceSeconds(601);
  formToken();
  // Taken after the token work and just before the requests, so that a later difference can only
  // come from them.
  const std::string before = configEx();
  struct Case {
    const char* what;
    std::string form;
  };
  const std::vector<Case> cases = {
      {"no token", form({{"httpport", "8080"}})},
      {"token renewed twice", form({{"token", issued}, {"httpport", "8080"}})},
      {"foreign token", form({{"token", "x"}, {"httpport", "8080"}})},
      {"no port", form({{"token", formToken()}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(body(request("setsystemsettings", c.form)), envelope("systemsettings", 0, ""));
  }
  EXPECT_EQ(configEx(), before);
  // A form the decoder rejects gets no answer and changes nothing.
  EXPECT_TRUE(unanswered(request("setsystemsettings", "token=" + formToken() + "&httpport=%zz")));
  // Unlike "setprofilesettings", which answers a failure to an undecodable form, this operation
  // stays silent, so the unchanged file is the only other thing to check.
  EXPECT_EQ(configEx(), before);
}

// Replaces the file with one that has no ports while the system runs on 8080. The two stored ports
// then read 0 but "httpport" stays 8080, which shows that the file is read at the request and the
// port in use is not.
TEST_F(UserManagerSettingsTest, SystemSettingsReadZeroForPortsTheFileLacks) {
  Data::VariantRow row;
  row["LogLevel"] = Data::VariantField(std::string("information"));
  ASSERT_TRUE(row.write((dir_.path() / "configex.xml").string()));
  EXPECT_EQ(body(request("getsystemsettings")), systemSettings(8080, 0, 0));
}

TEST_F(UserManagerSettingsTest, GeneralSettingsDocument) {
  // Moves the clock by the difference to a fixed moment, so the example date is known. It is half
  // an hour before midnight, so a shift to a time zone ahead would turn the 5th into the 6th.
  clock_->advance(Poco::Timestamp(Poco::DateTime(2026, 3, 5, 23, 30).timestamp()) - clock_->now());
  EXPECT_EQ(body(request("getgeneralsettings")),
            "<settings><generalsettings><dateformat>%d-%m-%Y</dateformat>"
            "<exampledateformat>05-03-2026</exampledateformat><remoteaccess>0</remoteaccess>"
            "</generalsettings></settings>");
  // Both rows are changed during the session, and the next answer must already use them for the
  // format, the example and the flag.
  um_->getConfigManager()->setConfigValue("PROFILE", "DateFormat", "%Y.%m.%d %H:%M");
  um_->getConfigManager()->setConfigValue("PROFILE", "RemoteAccess", "1");
  EXPECT_EQ(body(request("getgeneralsettings")),
            "<settings><generalsettings><dateformat>%Y.%m.%d %H:%M</dateformat>"
            "<exampledateformat>2026.03.05 23:30</exampledateformat><remoteaccess>1</remoteaccess>"
            "</generalsettings></settings>");
}

}  // namespace
}  // namespace Nelvor::System
