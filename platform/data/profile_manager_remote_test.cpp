// Profile creation, profile details and the account-service updates against a loopback HTTPS
// account service, on real keyed profile.db files in a scratch application root.
#include <Poco/File.h>
#include <Poco/Timezone.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <set>

#include "platform/data/group.h"
#include "platform/data/profile_manager.h"
#include "platform/data/records.h"
#include "platform/data/testing/pictures.h"
#include "platform/data/testing/profile_creation_fixture.h"
#include "platform/data/testing/profile_manager_peer.h"
#include "platform/data/variant.h"
#include "platform/misc/config_db.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/testing/account_service.h"
#include "platform/util/checksums.h"
#include "platform/util/http.h"
#include "platform/util/http_client.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Data {
namespace {

namespace fs = std::filesystem;
using hx::testing::FakeAccountService;
using Reply = FakeAccountService::Reply;
using Testing::makeJpeg;
using Testing::makePng;
using Testing::readBytes;
using Testing::writeBytes;
using Util::getSHA1Hash;

// Plays profile creation, changes of profile details and password resets through to the account
// service and checks both ends. A test sets the fake service's reply, calls the manager, then
// reads the recorded requests, message_ and the log; local results are read from the profile's
// files or through its database. For updates, loginAnn() gives the starting state, details() a set
// of values that passes the checks, and update() clears message_ before the call. The HTTP timeout
// is shared by the whole process, so tests that shorten it rely on TearDown().
class ProfileRemoteTest : public hx::testing::ProfileCreationFixture {
 protected:
  void SetUp() override {
    ProfileCreationFixture::SetUp();
    // The one picture under usericons/, so a fallback can be recognised byte for byte.
    icon_ = makePng(32, 32);
    groupPicture_ = makePng(16, 16);
    writeResources({{"docs/names.txt", " Admin ,support,\tROOTUSER\t, system"},
                    {"usericons/one.png", icon_},
                    {"standard/group.png", groupPicture_}});
    service_.install();
    // Every id is free; the account token names the id.
    service_.handle("createid", [](const FakeAccountService::Request& request) {
      // Echoing the received id into the token lets a test see which spelling was sent: "AnnSmith"
      // comes back as "account-token-annsmith".
      return Reply::envelope("createid", 1, "account-token-" + request.field("id"));
    });
  }
  void TearDown() override {
    // The timeout is static, so without this the 300 ms of the silent-service tests would carry
    // over into later tests.
    Util::HTTPClient::setTimeout(Poco::Timespan());
    ProfileCreationFixture::TearDown();
  }

  // Logs "ann" in, made as creation leaves a profile, with an account token.
  void loginAnn() {
    makeProfile("ann", key_, "Ann", "old hint");
    // Written through a connection of its own before the log-in, so the manager finds these values
    // when it opens the profile.
    withProfileDb("ann", key_, [](Misc::ConfigDb& db) {
      db.setConfigValue("LOOKUP", "AUTHTOKEN", "ann-account-token");
      db.setConfigValue("PROFILE", "SECRETQN", "old question");
      // The answer is stored as its SHA-1 hash while the question stays plain text; the checks of
      // an update depend on that difference.
      db.setConfigValue("PROFILE", "SECRETANS", getSHA1Hash("old answer"));
    });
    ASSERT_TRUE(login("ann", key_));
  }

  // The details that pass every check of an update, with the stored e-mail.
  static Profile details() {
    // No profile image is set, so an update with these details has no picture to process.
    Profile p;
    p.setSecretQn("new question");
    p.setSecretAns(getSHA1Hash("new answer"));
    p.setDisplayName("Ann B.");
    p.setHint("new hint");
    // The same address that makeProfile() stored, so by default an update has nothing to tell the
    // account service.
    p.setEmail("ann@mail.example");
    p.setLocation("Nantes");
    p.setDateFormat("%Y-%m-%d");
    return p;
  }

  bool update(const Profile& p) {
    // Cleared so that a text left by an earlier call cannot pass for the answer of this one.
    message_.clear();
    return pm_->updateProfile(p, message_);
  }

  std::string config(const char* key, const char* name) {
    return pm_->getConfigDB()->getConfigValue(key, name, "<none>");
  }

  FakeAccountService service_;
  std::string icon_;
  std::string groupPicture_;
};

// ---- creation ----------------------------------------------------------------------------------

TEST_F(ProfileRemoteTest, NameLengthsOfFourAndTwentyAreTaken) {
  // "Adminx" begins with a reserved name but is not one, so it passes: whole names are compared.
  // "sys" has 3 characters and is refused for its length.
  for (const std::string& name :
       std::vector<std::string>{"abcd", std::string(20, 'z'), "Adminx", "sys"}) {
    bool ok = create(record(name));
    EXPECT_EQ(ok, name != "sys") << name << ": " << message_;
  }
  EXPECT_TRUE(fs::exists(profileDir("abcd") / "profile.db"));
  EXPECT_TRUE(fs::exists(profileDir(std::string(20, 'z')) / "profile.db"));
  // The folder takes the name in lower case.
  EXPECT_TRUE(fs::exists(profileDir("adminx") / "profile.db"));
}

TEST_F(ProfileRemoteTest, ACreatedProfileListsAndLogsIn) {
  Profile p = record("AnnSmith");
  p.setProfileImage((dir_.path() / "me.jpg").string());
  // 256 by 128 is scaled to fit 64 by 64 with its proportions kept: 256 / 4 = 64 and 128 / 4 = 32.
  writeBytes(p.getProfileImage(), makeJpeg(256, 128));
  hx::testing::LogCapture log("UserManager");
  ASSERT_TRUE(create(p)) << message_;
  // A success leaves no report in message_; the return value is what counts.
  EXPECT_EQ(message_, "unchanged");
  EXPECT_TRUE(log.Contains("Created PeerID: annsmith@example.net"));
  EXPECT_TRUE(log.Contains("Setting UserData Directory to be default"));
  // Creating a profile does not log it in.
  EXPECT_FALSE(pm_->isProfileLoggedIn());

  const fs::path folder = profileDir("annsmith");
  EXPECT_TRUE(fs::is_directory(folder / "plugindata"));
  EXPECT_TRUE(fs::is_directory(folder / "userdata"));
  // Made through the fast JPEG scaler, whose output is JPEG whatever the file's name.
  Testing::JpegFacts facts = Testing::readJpeg(readBytes((folder / "profile.png").string()));
  ASSERT_TRUE(facts.ok);
  EXPECT_EQ(facts.width, 64);
  EXPECT_EQ(facts.height, 32);

  VariantRow details;
  // profile.vr is read here without the profile's key. It holds the display name unescaped;
  // escaping is left to the listing.
  ASSERT_TRUE(details.read((folder / "profile.vr").string()));
  EXPECT_EQ(details["hint"].getString(), "my hint");
  EXPECT_EQ(details["displayname"].getString(), "Ann <Smith>");

  // The database key is the SHA-1 of the password. record() builds that password from the name as
  // given, so its capitals stay although the folder is in lower case.
  const std::string key = getSHA1Hash("pass-AnnSmith");
  withProfileDb("annsmith", key, [&](Misc::ConfigDb& db) {
    EXPECT_EQ(db.getConfigValue("PROFILE", "PEERID", ""), "annsmith@example.net");
    EXPECT_EQ(db.getConfigValue("LOOKUP", "AUTHTOKEN", ""), "account-token-annsmith");
    EXPECT_EQ(db.getConfigValue("PROFILE", "SECRETQN", ""), "first pet?");
    EXPECT_EQ(db.getConfigValue("PROFILE", "SECRETANS", ""), getSHA1Hash("rex"));
    // A new profile starts with the IP switch at 1 and the remote access switch at 0.
    EXPECT_EQ(db.getConfigValue("PROFILE", "IPAllowAll", ""), "1");
    EXPECT_EQ(db.getConfigValue("PROFILE", "RemoteAccessAllowAll", ""), "0");
    EXPECT_EQ(db.getConfigValue("PROFILE", "OEMAUTHTOKEN", ""), "oem-token");
    std::string email, lastOnline, location, name;
    // No time zone offset is -1 second, so a value that peerGet() leaves unset would be noticed.
    int gmtOffset = -1;
    ASSERT_TRUE(
        db.peerGet(PeerID("annsmith@example.net"), email, lastOnline, location, name, gmtOffset));
    EXPECT_EQ(email, "ann+x@mail.example");
    EXPECT_EQ(lastOnline, "");
    EXPECT_EQ(name, "Ann <Smith>");
    EXPECT_EQ(location, "Lyon");
    // The offset is in seconds and includes daylight saving time, as Poco gives it at this moment.
    EXPECT_EQ(gmtOffset, static_cast<int>(Poco::Timezone::tzd()));

    std::vector<std::shared_ptr<Group>> groups;
    db.groupCollectionGet(groups);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->getGroupName(), "annsmith Group");
    EXPECT_EQ(groups[0]->getDescription(), "My Default Group");
    EXPECT_EQ(groups[0]->getGroupType(), Group::GROUP_TYPE_ROOT);
    // Must stop the test here, because the next statement dereferences the image.
    ASSERT_NE(groups[0]->getImage(), nullptr);
    // The group picture is stored as it is in the archive, byte for byte, not scaled.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(groups[0]->getImage()->getRawData()),
                          groups[0]->getImage()->getTotalBytes()),
              groupPicture_);
    // The profile's own peer becomes a member of its default group at once.
    EXPECT_EQ(db.getPeerGroupMemberStatus(PeerID("annsmith@example.net"), groups[0]->getGroupID()),
              "O");
  });

  // Must come before the log-in, since the list is empty while a profile is logged in.
  std::string list = pm_->getProfileList(root_, false);
  EXPECT_NE(list.find("<profile><name>annsmith</name><hint>my hint</hint>"), std::string::npos)
      << list;
  ASSERT_TRUE(login("annsmith", key));
  EXPECT_EQ(pm_->getPeerID().toString(), "annsmith@example.net");
  Profile data;
  ASSERT_TRUE(pm_->getProfileData(data));
  EXPECT_EQ(data.getDisplayName(), "Ann <Smith>");
  EXPECT_EQ(data.getEmail(), "ann+x@mail.example");
  std::set<std::string> memberOf;
  pm_->getConfigDB()->getPeerGroupMembership(pm_->getPeerID(), memberOf);
  EXPECT_EQ(memberOf.size(), 1u);
}

TEST_F(ProfileRemoteTest, PicturesFallBackToAStockIconOrNone) {
  Profile broken = record("broken");
  broken.setProfileImage((dir_.path() / "not-a-picture.jpg").string());
  // The file exists but cannot be decoded. Creation still succeeds and uses a stock icon: a bad
  // picture is no reason to refuse a profile.
  writeBytes(broken.getProfileImage(), "no picture here");
  ASSERT_TRUE(create(broken)) << message_;
  EXPECT_EQ(readBytes((profileDir("broken") / "profile.png").string()), icon_);

  ASSERT_TRUE(create(record("noimage"))) << message_;
  EXPECT_EQ(readBytes((profileDir("noimage") / "profile.png").string()), icon_);

  // Several icons: one of them; none, or no archive at all: no picture, and every name passes.
  const std::string other = makePng(8, 8);
  // Replaces the whole archive, so the list of reserved names and the group picture are gone from
  // here on.
  writeResources({{"usericons/a.png", icon_}, {"usericons/b.png", other}});
  ASSERT_TRUE(create(record("several"))) << message_;
  std::string picked = readBytes((profileDir("several") / "profile.png").string());
  // Which icon is picked is left open; the two differ in size, so their bytes differ as well.
  EXPECT_TRUE(picked == icon_ || picked == other);

  writeResources({{"docs/readme.txt", "x"}});
  ASSERT_TRUE(create(record("noicons"))) << message_;
  EXPECT_FALSE(fs::exists(profileDir("noicons") / "profile.png"));

  fs::remove(dir_.path() / "resources.zip");
  // "admin" was reserved by the archive of SetUp(); without an archive there is no list to refuse
  // it.
  ASSERT_TRUE(create(record("admin"))) << message_;
  EXPECT_FALSE(fs::exists(profileDir("admin") / "profile.png"));
  withProfileDb("admin", getSHA1Hash("pass-admin"), [](Misc::ConfigDb& db) {
    std::vector<std::shared_ptr<Group>> groups;
    db.groupCollectionGet(groups);
    // The default group is made even when no picture for it can be read.
    EXPECT_EQ(groups.size(), 1u);
  });
}

TEST_F(ProfileRemoteTest, AFailedCreationLeavesNoFolderBehind) {
  // A root so deep that the profile folder can be made but not its "plugindata" inside: the
  // creation fails before profile.db exists, which once left a folder that blocked the name.
  const std::string name = "halfmade";
  fs::path deep = dir_.path();
  // The part that creation adds to the root: "/profiles/" has 10 characters and "halfmade" 8, so
  // 18.
  const std::size_t tail = std::string("/profiles/").size() + name.size();
  while (deep.string().size() + tail + 201 < PATH_MAX - 1) deep /= std::string(200, 'd');
  // Fills the root up so that 5 characters stay free below the limit. With a PATH_MAX of 4096 the
  // root gets 4,072 characters: the profile folder then needs 4,090 and fits, while "/plugindata"
  // makes it 4,101 and does not. The 1 after PATH_MAX is the closing null, the later 1 the slash
  // before this name.
  deep /= std::string(PATH_MAX - 1 - tail - deep.string().size() - 1 - 5, 'e');
  ASSERT_GE(deep.string().size() + tail + std::string("/plugindata").size(), std::size_t{PATH_MAX});
  ASSERT_LT(deep.string().size() + tail, std::size_t{PATH_MAX});
  fs::create_directories(deep);

  hx::testing::LogCapture log("UserManager");
  Profile p = record(name);
  message_.clear();
  // Calls the manager directly, because this test needs the deep root in place of root_.
  EXPECT_FALSE(pm_->createProfile(p, deep.string(), message_, false));
  EXPECT_EQ(message_, "Failed Creating Profile Data");
  EXPECT_TRUE(log.Contains("Failed creating profile plugin data directory!"));
  // The clean-up takes away the profile's own folder and keeps the shared "profiles" folder.
  EXPECT_TRUE(fs::is_directory(deep / "profiles"));
  EXPECT_FALSE(fs::exists(deep / "profiles" / name));
}

TEST_F(ProfileRemoteTest, TheAccountServiceDecidesBeforeAnythingIsMade) {
  service_.reply("createid", Reply::envelope("createid", 0, "ID in use"));
  EXPECT_FALSE(create(record("annsmith")));
  // A refused id gets a fixed text; the service's own "ID in use" is not passed on.
  EXPECT_EQ(message_, "The ID you entered is already in use. Please choose an another ID.");
  EXPECT_FALSE(fs::exists(profileDir("annsmith")));

  // No usable answer twice: the text the second run left (none for a body that is not XML).
  service_.reply("createid", Reply::text("<html>maintenance</html>"));
  EXPECT_FALSE(create(record("annsmith")));
  EXPECT_EQ(message_, "");
  // One request for the refused id and two for the unusable answer, which is asked for a second
  // time before creation gives up.
  EXPECT_EQ(service_.requests("createid").size(), 3u);
  EXPECT_FALSE(fs::exists(profileDir("annsmith")));

  // Forgets the createid requests made so far, so that the check for none at the end speaks of the
  // recovery alone.
  service_.clearRequests();
  Profile p = record("AnnSmith");
  p.setRecoveryToken("recovery-1");
  service_.reply("recoverprofile", Reply::envelope("recoverprofile", 0, "Unknown token"));
  EXPECT_FALSE(create(p, true));
  // Unlike a refused id, a refused recovery passes on the service's own text.
  EXPECT_EQ(message_, "Unknown token");
  EXPECT_FALSE(fs::exists(profileDir("annsmith")));

  service_.reply("recoverprofile", Reply::envelope("recoverprofile", 1, "recovered-token"));
  ASSERT_TRUE(create(p, true)) << message_;
  auto sent = service_.requests("recoverprofile");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].field("id"), "annsmith");
  EXPECT_EQ(sent[1].field("token"), "recovery-1");
  // A recovery takes the place of the createid request; it does not come on top of it.
  EXPECT_TRUE(service_.requests("createid").empty());
  withProfileDb("annsmith", p.getPassword(), [](Misc::ConfigDb& db) {
    EXPECT_EQ(db.getConfigValue("LOOKUP", "AUTHTOKEN", ""), "recovered-token");
  });
}

TEST_F(ProfileRemoteTest, RecoverProfileOnlineIsTrueOnlyForARecovery) {
  // The peer gives the test access to a method that is not part of the manager's public interface.
  ProfileManagerTestPeer peer(*pm_);
  std::string token;
  service_.reply("recoverprofile", Reply::envelope("recoverprofile", 1, "account-token"));
  EXPECT_TRUE(peer.recoverProfileOnline("Ann", "a@mail.example", "r-1", token));
  EXPECT_EQ(token, "account-token");
  service_.reply("recoverprofile", Reply::envelope("recoverprofile", 0, "Unknown token"));
  EXPECT_FALSE(peer.recoverProfileOnline("Ann", "a@mail.example", "r-1", token));
  // The same output argument carries the account token on success and the service's reason on
  // refusal, so a caller must look at the result before using it.
  EXPECT_EQ(token, "Unknown token");
  EXPECT_EQ(service_.requests("recoverprofile").at(0).field("id"), "ann");
}

// ---- profile details ---------------------------------------------------------------------------

TEST_F(ProfileRemoteTest, UpdateChecksComeFirstInOrder) {
  Profile untouched = details();
  // With nobody logged in the update returns before it writes a message.
  message_ = "kept";
  EXPECT_FALSE(pm_->updateProfile(untouched, message_)) << "nobody logged in";
  EXPECT_EQ(message_, "kept");

  loginAnn();
  struct Case {
    std::function<void(Profile&)> change;
    std::string message;
  };
  // Question and hint arrive as plain text, the answer as a hash. The first row shows how they are
  // compared: the question is hashed and found equal to the answer.
  const std::vector<Case> cases = {
      {[](Profile& p) { p.setSecretAns(getSHA1Hash(p.getSecretQn())); }, "Bad Secret Qn Ans"},
      {[](Profile& p) { p.setSecretQn("correct horse"); }, "Bad Secret Qn"},
      {[this](Profile& p) { p.setSecretAns(key_); },
       "Password and Secret Answer cannot be the same"},
      {[](Profile& p) { p.setSecretAns(getSHA1Hash(p.getHint())); },
       "Secret Ans and Hint cannot be the same"},
      {[](Profile& p) { p.setHint("correct horse"); }, "Bad Hint"},
      {[](Profile& p) { p.setEmail(""); }, "Invalid Email"},
  };
  for (const Case& c : cases) {
    Profile p = details();
    c.change(p);
    EXPECT_FALSE(update(p));
    EXPECT_EQ(message_, c.message);
  }
  // Nothing was written by a refused update.
  EXPECT_EQ(config("PROFILE", "SECRETQN"), "old question");
  // The date format was never stored, so an update that wrote anything before refusing would show
  // up here.
  EXPECT_EQ(config("PROFILE", "DateFormat"), "<none>");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ProfileRemoteTest, UpdateWithTheSameEmailSendsNothing) {
  loginAnn();
  Profile p = details();
  // An empty answer means "keep the stored one"; the other details are still written.
  p.setSecretAns("");
  ASSERT_TRUE(update(p)) << message_;
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(config("PROFILE", "SECRETQN"), "new question");
  EXPECT_EQ(config("PROFILE", "SECRETANS"), getSHA1Hash("old answer"));
  EXPECT_EQ(config("PROFILE", "DateFormat"), "%Y-%m-%d");

  Profile stored;
  ASSERT_TRUE(pm_->getProfileData(stored));
  EXPECT_EQ(stored.getDisplayName(), "Ann B.");
  EXPECT_EQ(stored.getLocation(), "Nantes");
  EXPECT_EQ(stored.getEmail(), "ann@mail.example");
  EXPECT_EQ(stored.getHint(), "new hint");
  EXPECT_EQ(stored.getDateFormat(), "%Y-%m-%d");
  VariantRow row;
  // The display name is kept in two places, the database and profile.vr. The second must follow,
  // because the profile list is made while no database is open.
  ASSERT_TRUE(row.read((profileDir("ann") / "profile.vr").string()));
  EXPECT_EQ(row["displayname"].getString(), "Ann B.");
}

TEST_F(ProfileRemoteTest, ANewEmailIsRegisteredFirst) {
  loginAnn();
  service_.reply("updateemail", Reply::envelope("updateemail", 1, "done"));
  hx::testing::LogCapture log("UserManager");
  Profile p = details();
  // The plus sign is chosen because it means a blank in a form body and so shows whether the
  // address was encoded.
  p.setEmail("ann+new@mail.example");
  ASSERT_TRUE(update(p)) << message_;

  auto sent = service_.requests("updateemail");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, FakeAccountService::kPath);
  // field() has undone the form encoding once, and the address is still encoded: "+" became "%2B"
  // before the form was built and "%252B" in the body. The service gets it encoded twice.
  EXPECT_EQ(sent[0].field("email"), "ann%2Bnew%40mail.example");
  EXPECT_NE(sent[0].body.find("email=ann%252Bnew%2540mail.example"), std::string::npos)
      << sent[0].body;
  EXPECT_EQ(sent[0].field("id"), "ann");
  // The token is sent as its SHA-1 hash, not as it is stored.
  EXPECT_EQ(sent[0].field("token"), getSHA1Hash("ann-account-token"));
  EXPECT_TRUE(log.Contains("Update Email Sent : Response: " +
                           Util::HTTP::getXMLResult("updateemail", 1, "done")));
  EXPECT_EQ(pm_->getProfileEmail(), "ann+new@mail.example");

  // Without a stored account token the token field goes empty.
  pm_->getConfigDB()->setConfigValue("LOOKUP", "AUTHTOKEN", "");
  // The address must differ from the stored one again, or no request would be sent.
  p.setEmail("third@mail.example");
  ASSERT_TRUE(update(p)) << message_;
  sent = service_.requests("updateemail");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].has("token"));
  EXPECT_EQ(sent[1].field("token"), "");
}

TEST_F(ProfileRemoteTest, ARefusedOrUnansweredEmailKeepsTheOldOne) {
  loginAnn();
  // 300,000 microseconds, or 0.3 s, so that the silent reply does not hold up the test.
  Util::HTTPClient::setTimeout(Poco::Timespan(0, 300 * 1000));
  hx::testing::LogCapture log("UserManager");
  Profile p = details();
  p.setEmail("new@mail.example");
  const std::string unable = "Unable to update Email address with Nelvor Server";
  struct Case {
    Reply reply;
    std::string message;
    std::string logged;
  };
  // A well-formed refusal passes on the service's text, an unusable answer gives the fixed one,
  // and no answer at all gives the one about the Internet. The row with status 500 carries a body
  // that reports success: the status is looked at first.
  const std::vector<Case> cases = {
      {Reply::envelope("updateemail", 0, "Address taken"), "Address taken",
       "Failed Update Email, Server response: Address taken"},
      {Reply::httpStatus(404), unable, "ProfileManager: Bad HTTP Get Status"},
      {Reply::httpStatus(500, Util::HTTP::getXMLResult("updateemail", 1, "")), unable,
       "ProfileManager: Bad HTTP Get Status"},
      {Reply::text("<html>down</html>"), unable, "Update Email Sent : Response: <html>down</html>"},
      {Reply::silence(), "Failed to Update Email. Check if you are connect to the Internet", ""},
  };
  for (const Case& c : cases) {
    service_.reply("updateemail", c.reply);
    EXPECT_FALSE(update(p));
    EXPECT_EQ(message_, c.message);
    // An empty text means that the row expects nothing particular in the log.
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
    }
    EXPECT_EQ(pm_->getProfileEmail(), "ann@mail.example");
  }
  // The steps before the e-mail stay done.
  Profile stored;
  ASSERT_TRUE(pm_->getProfileData(stored));
  EXPECT_EQ(stored.getHint(), "new hint");
  // The display name is saved after the e-mail step, so it keeps its old value while the hint is
  // already new.
  EXPECT_EQ(stored.getDisplayName(), "Ann");
}

TEST_F(ProfileRemoteTest, UpdatePictures) {
  loginAnn();
  const fs::path picture = profileDir("ann") / "profile.png";
  Profile p = details();
  p.setProfileImage((dir_.path() / "missing.jpg").string());
  EXPECT_FALSE(update(p));
  EXPECT_EQ(message_, "Profile Image is invalid");
  // The picture comes last: the update returns false, yet the details before it are stored.
  EXPECT_EQ(config("PROFILE", "SECRETQN"), "new question");
  EXPECT_EQ(config("PROFILE", "DateFormat"), "%Y-%m-%d");
  EXPECT_FALSE(fs::exists(picture));

  hx::testing::LogCapture log("UserManager");
  p.setProfileImage((dir_.path() / "broken.jpg").string());
  writeBytes(p.getProfileImage(), "not a picture");
  EXPECT_FALSE(update(p));
  EXPECT_EQ(message_, "Profile Image is invalid");
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    // The beginning of the line is compared, because the exception's own text follows it.
    logged = logged || line.starts_with("Nelvor::Data::ProfileManager::updateProfileException ");
  }
  EXPECT_TRUE(logged);

  p.setProfileImage((dir_.path() / "me.png").string());
  // 200 by 100 is scaled by 64 / 200 = 0.32, which gives 64 by 32.
  writeBytes(p.getProfileImage(), makePng(200, 100));
  ASSERT_TRUE(update(p)) << message_;
  // gd chooses the decoder by the file's extension, so the saved picture must really be a PNG
  // here, unlike the one that creation makes from a JPEG.
  gdImagePtr saved = gdImageCreateFromFile(picture.c_str());
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(gdImageSX(saved), 64);
  EXPECT_EQ(gdImageSY(saved), 32);
  gdImageDestroy(saved);
}

// A profile database whose PEER rows cannot be changed any more.
class FrozenPeers : public Misc::ConfigDb {
 public:
  // The trigger is stored in the database file and so still works on the connection the manager
  // opens later. ABORT undoes the statement and returns an error; reading a row is not affected,
  // so the log-in succeeds.
  void freeze() {
    m_db->ExecuteUpdate(
        "CREATE TRIGGER frozen BEFORE UPDATE ON PEER BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
  }
};

TEST_F(ProfileRemoteTest, AnUnsavedPeerRecordIsNotReportedAsSaved) {
  makeProfile("ann", key_, "Ann");
  {
    FrozenPeers db;
    ASSERT_TRUE(db.openDB((profileDir("ann") / "profile.db").string(), key_));
    db.freeze();
    // Closed before the log-in, so the manager is the one user of the file.
    db.closeDB();
  }
  ASSERT_TRUE(login("ann", key_));
  // The e-mail is the stored one, so no service is involved and the failure comes from the PEER
  // row alone.
  EXPECT_FALSE(update(details()));
  EXPECT_EQ(message_, "Failed to save the profile details");
  Profile stored;
  ASSERT_TRUE(pm_->getProfileData(stored));
  EXPECT_EQ(stored.getDisplayName(), "Ann");
}

// ---- profile reset ---------------------------------------------------------------------------

TEST_F(ProfileRemoteTest, ResetProfileAsksTheAccountService) {
  hx::testing::LogCapture log("UserManager");
  service_.reply("resetprofile", Reply::envelope("resetprofile", 1, "mail sent"));
  // Three results are told apart: 1 when the service accepts, 2 when it refuses with a reason, and
  // 0 when there is no usable answer. Nobody needs to be logged in.
  EXPECT_EQ(pm_->resetProfile("AnnSmith", "ann+x@mail.example", message_), 1);
  auto sent = service_.requests("resetprofile");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].field("id"), "annsmith");
  EXPECT_EQ(sent[0].field("email"), "ann%2Bx%40mail.example");
  // There is no session to take an account token from, so the request has no such field.
  EXPECT_FALSE(sent[0].has("token"));
  EXPECT_TRUE(log.Contains("ResetProfile Sent : Response: " +
                           Util::HTTP::getXMLResult("resetprofile", 1, "mail sent")));

  message_.clear();
  service_.reply("resetprofile", Reply::envelope("resetprofile", 0, "No such profile"));
  EXPECT_EQ(pm_->resetProfile("nobody", "x@mail.example", message_), 2);
  EXPECT_EQ(message_, "No such profile");
  EXPECT_TRUE(log.Contains("Failed Reset Profile, Server response: No such profile"));

  message_ = "kept";
  service_.reply("resetprofile", Reply::httpStatus(500));
  EXPECT_EQ(pm_->resetProfile("ann", "x@mail.example", message_), 0);
  // A bad status or a body that is not XML leaves the message alone, so a caller has just the 0 to
  // go by; a missing connection does write a text.
  EXPECT_EQ(message_, "kept");
  service_.reply("resetprofile", Reply::text("not xml", "text/plain"));
  EXPECT_EQ(pm_->resetProfile("ann", "x@mail.example", message_), 0);
  EXPECT_EQ(message_, "kept");
}

TEST_F(ProfileRemoteTest, ResetProfileWithoutAServiceGivesTheInternetMessage) {
  Util::HTTPClient::setTimeout(Poco::Timespan(0, 300 * 1000));
  hx::testing::LogCapture log("UserManager");
  service_.reply("resetprofile", Reply::silence());
  EXPECT_EQ(pm_->resetProfile("ann", "x@mail.example", message_), 0);
  EXPECT_EQ(message_, "Failed Reset Profile. Check if you are connect to the Internet");
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    // The prefix is fixed; the rest of the line is not checked.
    logged = logged || line.starts_with("Failed Reset Profile ");
  }
  EXPECT_TRUE(logged);
}

TEST_F(ProfileRemoteTest, AServiceWithAnotherHostsCertificateIsRefused) {
  FakeAccountService wrongHost(FakeAccountService::Cert::kWrongHost);
  // Takes over from the service that SetUp() installed, so the next call reaches this one.
  wrongHost.install();
  wrongHost.reply("resetprofile", Reply::envelope("resetprofile", 1, "mail sent"));
  EXPECT_EQ(pm_->resetProfile("ann", "x@mail.example", message_), 0);
  EXPECT_EQ(message_, "Failed Reset Profile. Check if you are connect to the Internet");
  // The handshake fails before anything is sent, so not even the name or the address leaves the
  // program. The caller sees the same text as for a missing connection.
  EXPECT_TRUE(wrongHost.requests().empty());
}

}  // namespace
}  // namespace Nelvor::Data
