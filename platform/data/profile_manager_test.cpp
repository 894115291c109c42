// The profile manager on real keyed profile.db and ini.db files in a scratch application root.
#include "platform/data/profile_manager.h"

#include <Poco/AutoPtr.h>
#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>

#include "platform/data/activity.h"
#include "platform/data/records.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/data/variant.h"
#include "platform/misc/config_db.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/testing_service.h"
#include "platform/util/checksums.h"
#include "platform/util/clock.h"

namespace Nelvor::Data {
namespace {

namespace fs = std::filesystem;
using System::testing::RecordingService;
using Util::getSHA1Hash;

// Exercises the profile manager where no account service is needed: listing, log-in and lock-out,
// saved log-ins, changes of password, counters, settings and the two kinds of token check. The
// fixture starts two recording services before it makes pm_, and the tests read the events and
// sync messages that the manager sends from them. Failed log-ins and failed secret-question checks
// feed one tracker that depends on the clock, so a test moves clock_ by hand. Replacing pm_ stands
// for a restart of the platform, while ini_ and the profile files stay.
std::string decode64(const std::string& text) {
  std::istringstream in(text);
  Poco::Base64Decoder decoder(in);
  return std::string(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
}

std::string encode64(const std::string& bytes) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out);
  encoder << bytes;
  // close() writes the last incomplete group and its padding; without it the text could end too
  // early.
  encoder.close();
  return out.str();
}

// The profile manager in a scratch application root, with recording services in place of the
// event notifier and the sync service.
class ProfileManagerTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    ASSERT_TRUE(events_.startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(sync_.startup(Nelvor::Dispatcher()));
    // Made last, so that both services are already running when the manager first sends something.
    pm_ = std::make_unique<ProfileManager>();
  }
  void TearDown() override {
    // The manager goes first, while the services it sends to still exist.
    pm_.reset();
    events_.shutdown();
    sync_.shutdown();
    AppRootFixture::TearDown();
  }

  // Each attempt at its own clock reading, so that every failure counts.
  bool login(const std::string& name, const std::string& key, bool autoLogin = false) {
    // One millisecond on the test's clock; failures with equal readings would not all count
    // towards the lock.
    clock_->advance(Poco::Timespan(0, 1000));
    message_.clear();
    return pm_->loginProfile(name, key, root_, autoLogin, message_);
  }

  // The names of the events signalled so far, in order.
  std::vector<std::string> eventNames() {
    std::vector<std::string> names;
    for (auto& m : events_.received()) {
      // The event's name travels in the row named after the service.
      names.push_back((*m)["EventNotifierService"]["EventName"].getString());
    }
    return names;
  }
  // `count` is a position counted from 1 over all events so far: 2 gives the second event, not two
  // more. The result is null when fewer arrive in time.
  std::shared_ptr<Message> waitEvent(std::size_t count) {
    auto got = events_.waitFor(count);
    return got.size() >= count ? got[count - 1] : nullptr;
  }

  RecordingService events_{"EventNotifierService"};
  RecordingService sync_{"sync"};
  std::unique_ptr<ProfileManager> pm_;
  std::string message_;
};

TEST_F(ProfileManagerTest, ListsOnlyProfileFoldersAndEscapesHints) {
  makeProfile("ann", key_, "Ann", "my <cat> & dog");
  makeListedProfile("bob", "Bob");
  // Without profile.vr a profile is still listed, with an empty hint and display name; profile.db
  // is what makes a folder a profile.
  fs::remove(profileDir("bob") / "profile.vr");
  fs::create_directories(profileDir("nodb"));
  // An empty name gives the profiles folder itself, so this puts a plain file among the profile
  // folders.
  std::ofstream(profileDir("") / "file") << "x";
  makeListedProfile(".hidden", "Hidden");

  std::string local = pm_->getProfileList(root_, false);
  EXPECT_NE(local.find("<profile><name>ann</name><hint>my &lt;cat&gt; &amp; dog</hint>"
                       "<displayname>Ann</displayname></profile>"),
            std::string::npos)
      << local;
  EXPECT_NE(local.find("<profile><name>bob</name><hint></hint><displayname></displayname>"
                       "</profile>"),
            std::string::npos);
  EXPECT_EQ(local.find("nodb"), std::string::npos);
  EXPECT_EQ(local.find("hidden"), std::string::npos);
  EXPECT_EQ(local.find("<name>file<"), std::string::npos);
  EXPECT_TRUE(local.starts_with("<profiles><profile>") && local.ends_with("</profile></profiles>"));
  // ann and bob count; the folder without a database, the plain file and the hidden folder do not.
  EXPECT_EQ(pm_->getNumProfiles(), 2);

  // For a remote caller the hint is replaced by a fixed text and the display name by the profile's
  // name, so "Ann" becomes "ann".
  std::string remote = pm_->getProfileList(root_, true);
  EXPECT_NE(remote.find("<name>ann</name><hint>Not Shown Remotely</hint>"
                        "<displayname>ann</displayname>"),
            std::string::npos);

  // With a profile logged in nothing is listed and the count keeps its value.
  ASSERT_TRUE(login("ann", key_));
  // A list asked for during a session must not reset the count from the last real one.
  EXPECT_EQ(pm_->getProfileList(root_, false), "<profiles></profiles>");
  EXPECT_EQ(pm_->getNumProfiles(), 2);
}

TEST_F(ProfileManagerTest, MakesTheProfilesFolderAndListsNothingWithoutProfiles) {
  EXPECT_EQ(pm_->getProfileList(root_, false), "<profiles></profiles>");
  // Asking for the list also makes the missing folder.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "profiles"));
  EXPECT_EQ(pm_->getNumProfiles(), 0);
}

TEST_F(ProfileManagerTest, DisplayNamesKeepTheListWellFormed) {
  struct Case {
    std::string name;
    std::string written;
  };
  // References that XML allows stay as they are. An ampersand is escaped when what follows is
  // incomplete, an unknown entity or a character that XML 1.0 forbids, such as &#0; or &#xD800;. A
  // raw control character is dropped, a tab is kept.
  const std::vector<Case> cases = {
      {"Ann & Bob", "Ann &amp; Bob"},
      {"a &lt; b &amp; c &#39; &#x41; &quot;", "a &lt; b &amp; c &#39; &#x41; &quot;"},
      {"&#x<b>", "&amp;#x&lt;b>"},
      {"&#x1;&#0;&#xD800;&foo;&#;&", "&amp;#x1;&amp;#0;&amp;#xD800;&amp;foo;&amp;#;&amp;"},
      {"x]]>y", "x]]&gt;y"},
      {std::string("tab\there\x01"), "tab\there"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    makeListedProfile("p" + std::to_string(i), cases[i].name);
  }
  std::string list = pm_->getProfileList(root_, false);
  for (const Case& c : cases) {
    EXPECT_NE(list.find("<displayname>" + c.written + "</displayname>"), std::string::npos)
        << c.name << "\n"
        << list;
  }
  Poco::XML::DOMParser parser;
  // The whole list is parsed as one document, since a single bad name would make it unreadable for
  // all profiles.
  EXPECT_NO_THROW(Poco::AutoPtr<Poco::XML::Document> doc = parser.parseString(list)) << list;
}

TEST_F(ProfileManagerTest, LoginRefusesNamesThatLeaveTheProfilesFolder) {
  // A database outside the profiles folder, keyed with a key the caller knows.
  makeProfile("real", key_);
  fs::create_directories(dir_.path() / "outside");
  fs::copy_file(profileDir("real") / "profile.db", dir_.path() / "outside" / "profile.db");
  // Gives ".." a real database to find in the application root; with a right key and a good file,
  // the check of the name has to do the refusing.
  fs::copy_file(profileDir("real") / "profile.db", dir_.path() / "profile.db");
  // Both kinds of slash are tried, and also paths that start inside a real profile before they
  // climb out: "real/../../outside" ends in the folder made above.
  for (std::string name :
       {"../outside", "..\\outside", "..", ".", "real/../../outside", "real\\..\\..\\outside"}) {
    EXPECT_FALSE(login(name, key_)) << name;
    // The same text as for a wrong password, so the answer does not tell that the name was the
    // problem.
    EXPECT_EQ(message_, "Invalid Password. Password is Case Sensitive.") << name;
    EXPECT_FALSE(pm_->isProfileLoggedIn()) << name;
    EXPECT_FALSE(pm_->authenticateProfile(name, key_, root_)) << name;
  }
  // The counterpart: the same key and database pass under the plain name.
  EXPECT_TRUE(pm_->authenticateProfile("real", key_, root_));
}

TEST_F(ProfileManagerTest, LoginOpensTheProfileAndAnnouncesIt) {
  makeProfile("ann", key_, "Ann Smith", "pet");
  withProfileDb("ann", key_, [](Misc::ConfigDb& db) {
    // Counters are stored as text: "1,234" is read as 1234 with its separator ignored, and a text
    // that is no number counts as 0.
    db.setConfigValue("PROFILE", "TOTALUPTIMEMINS", "1,234");
    db.setConfigValue("PROFILE", "TOTALFILESSERVED", "7");
    db.setConfigValue("PROFILE", "TOTALFILESSERVEDSIZE", "not a number");
    db.setConfigValue("PROFILE", "ExplorerBitRate", "256");
    db.setConfigValue("PROFILE", "IPAllowAll", "1");
  });
  EXPECT_EQ(pm_->getProfileRootDir(), "");
  EXPECT_EQ(pm_->getProfileImagePath(root_), "");
  EXPECT_EQ(pm_->getDateTimeFormat(), "%d-%m-%Y %H:%M:%S");
  EXPECT_FALSE(pm_->allowConnectionsFromAllIPs());
  Profile untouched;
  // Marks the record, to show that getProfileData() leaves it alone when nobody is logged in.
  untouched.setEmail("keep");
  EXPECT_FALSE(pm_->getProfileData(untouched));
  EXPECT_EQ(untouched.getEmail(), "keep");

  ASSERT_TRUE(login("ann", key_)) << message_;
  EXPECT_TRUE(pm_->isProfileLoggedIn());
  EXPECT_TRUE(pm_->getConfigDB()->isOpen());
  EXPECT_EQ(pm_->getProfile(), "ann");
  EXPECT_EQ(pm_->getPeerID().toString(), "ann@example.net");
  // This getter gives the profile's name; the chosen display name "Ann Smith" comes from
  // getProfileData().
  EXPECT_EQ(pm_->getDisplayName(), "ann");
  EXPECT_EQ(pm_->getTotalUptime(), 1234u);
  EXPECT_EQ(pm_->getFilesServed(), 7u);
  EXPECT_EQ(pm_->getFilesServedSize(), 0u);
  EXPECT_TRUE(pm_->allowConnectionsFromAllIPs());
  // The manager joins paths with backslashes, so the expected texts are built the same way.
  std::string profileRoot = root_ + "\\profiles\\ann";
  EXPECT_EQ(pm_->getProfileRootDir(), profileRoot);
  EXPECT_EQ(pm_->getProfileUserDataDir(), profileRoot + "\\userdata");
  EXPECT_TRUE(pm_->isDefaultProfileUserDataDir());
  // The root is taken from the argument here, not from the log-in.
  EXPECT_EQ(pm_->getProfileImagePath("R"), "R\\profiles\\ann\\profile.png");
  EXPECT_EQ(pm_->getLogDir(), root_ + "\\logs\\");
  EXPECT_EQ(pm_->getHTTPPort(), 8080);

  Profile p;
  ASSERT_TRUE(pm_->getProfileData(p));
  EXPECT_EQ(p.getDisplayName(), "Ann Smith");
  EXPECT_EQ(p.getLocation(), "Lyon");
  EXPECT_EQ(p.getEmail(), "ann@mail.example");
  EXPECT_EQ(p.getHint(), "pet");
  EXPECT_EQ(p.getDateFormat(), "%d-%m-%Y");
  EXPECT_EQ(p.getProfileRoot(), profileRoot);
  EXPECT_EQ(pm_->getProfileEmail(), "ann@mail.example");

  // Missing explorer entries are added; existing ones keep their value.
  EXPECT_EQ(pm_->getConfigDB()->getConfigValue("PROFILE", "ExplorerBitRate", ""), "256");
  // The log-in filled this entry in with its default, while the bit rate stored beforehand was not
  // overwritten.
  EXPECT_EQ(pm_->getConfigDB()->getConfigValue("PROFILE", "ExplorerAudioVolumeLevel", ""), "100");

  auto event = waitEvent(1);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ((*event)["EventNotifierService"]["EventName"].getString(), "BOOT_PROFILE_LOGIN_EVENT");
  EXPECT_EQ((*event)["PROFILE"]["PEERID"].getString(), "ann@example.net");
  std::vector<std::shared_ptr<Activity>> activities;
  ASSERT_TRUE(pm_->getConfigDB()->activityCollectionGet(activities));
  // The log-in is also written to the profile's own database, as one activity.
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0]->getMessage(), "ann logged in");
  EXPECT_EQ(activities[0]->getLevel(), Activity::LEVEL_INFO);
  EXPECT_EQ(activities[0]->getSource(), Activity::SOURCE_LOGIN);

  // The same profile with its key again: true, nothing announced.
  EXPECT_TRUE(login("ANN", key_));
  EXPECT_TRUE(pm_->authenticateCurrentProfile("Ann", key_));
  EXPECT_FALSE(pm_->authenticateCurrentProfile("ann", Poco::toUpper(key_)));

  EXPECT_TRUE(pm_->logoutProfile());
  EXPECT_FALSE(pm_->isProfileLoggedIn());
  // The database object stays available after the log-out; it is closed, not gone.
  EXPECT_FALSE(pm_->getConfigDB()->isOpen());
  EXPECT_EQ(pm_->getProfile(), "");
  EXPECT_EQ(pm_->getPeerID().toString(), PeerID().toString());
  // Still one event: neither the repeated log-in nor the log-out added another.
  EXPECT_EQ(eventNames().size(), 1u);
}

TEST_F(ProfileManagerTest, LoginFailuresGiveTheirMessagesAndCountAttempts) {
  makeProfile("ann", key_);
  makeProfile("bob", key_);
  fs::create_directories(profileDir("nodb"));
  hx::testing::LogCapture log("UserManager");

  struct Case {
    std::string name, key, message;
    bool counted;
  };
  // Nine counted failures leave the tracker unlocked; the checks run in this order.
  const std::vector<Case> cases = {
      {"", key_, "Bad Profile Name or Password", true},
      {"ann", "", "Bad Profile Name or Password", true},
      {"ann", getSHA1Hash("wrong"), "Invalid Password. Password is Case Sensitive.", true},
      {"nodb", key_, "Invalid Password. Password is Case Sensitive.", true},
      {"ghost", key_, "Invalid Password. Password is Case Sensitive.", true},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(login(c.name, c.key)) << c.name;
    EXPECT_EQ(message_, c.message) << c.name;
    EXPECT_FALSE(pm_->isProfileLoggedIn());
  }
  // The five failures above do not lock, and this success does not clear them either; the counts
  // below rely on that.
  ASSERT_TRUE(login("ann", key_));
  // Another profile while one is logged in: refused, not counted.
  for (int i = 0; i < 20; ++i) {
    // The key is right for bob, so being logged in as ann is the reason. Twenty of these would
    // lock the tracker if they counted.
    EXPECT_FALSE(login("bob", key_));
    EXPECT_EQ(message_, "Profile already logged in. Failed to Login");
  }
  EXPECT_TRUE(log.Contains("Cannot log into different profile when another profile is logged in"));
  // The same profile with a wrong key counts: four more make nine.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(login("ann", getSHA1Hash("nope")));
    EXPECT_EQ(message_, "Invalid Password. Password is Case Sensitive.");
  }
  EXPECT_TRUE(login("ann", key_)) << "nine failures do not lock";
  // The tenth failure, 5 + 4 + 1, and the one that locks.
  EXPECT_FALSE(login("ann", getSHA1Hash("nope")));
  // While locked, even the right key for the profile that is already logged in is refused.
  EXPECT_FALSE(login("ann", key_));
  EXPECT_EQ(message_, "Too many attempts");
  EXPECT_TRUE(log.Contains("Too many Login Attempts, Locked!"));
  EXPECT_TRUE(pm_->isProfileLoggedIn()) << "a refused log-in leaves the state as it was";
}

TEST_F(ProfileManagerTest, LockOutGrowsAndEnds) {
  makeProfile("ann", key_);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(login("ann", getSHA1Hash("guess" + std::to_string(i))));
    clock_->advance(Poco::Timespan(0, 1000));  // distinct readings
  }
  EXPECT_FALSE(login("ann", key_));
  EXPECT_EQ(message_, "Too many attempts");
  // Attempts made during the lock do not prolong it: the one after this step is refused, yet one
  // more second is enough.
  clock_->advanceSeconds(600);
  EXPECT_FALSE(login("ann", key_)) << "the lock holds for 600 s";
  clock_->advanceSeconds(1);
  ASSERT_TRUE(login("ann", key_)) << message_;
  // Ten more failures lock again, now for 1,200 s.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(login("ann", getSHA1Hash("again" + std::to_string(i))));
    clock_->advance(Poco::Timespan(0, 1000));
  }
  EXPECT_FALSE(login("ann", key_));
  // Longer than the first lock of 600 s but shorter than the second of 1,200 s, so it shows that
  // the time has grown. Another 101 s make 1,201.
  clock_->advanceSeconds(1100);
  EXPECT_FALSE(login("ann", key_));
  EXPECT_EQ(message_, "Too many attempts");
  clock_->advanceSeconds(101);
  EXPECT_TRUE(login("ann", key_)) << message_;
}

TEST_F(ProfileManagerTest, AutoLoginKeepsTheKeyProtected) {
  makeProfile("ann", key_);
  // Nothing has been saved yet, so the start-up log-in has no profile to open.
  EXPECT_FALSE(pm_->loginProfile(root_)) << "empty LKEY";
  ASSERT_TRUE(login("ann", key_, true));
  std::string lkey = ini_->getConfigValue("PROFILE", "LKEY", "");
  std::string lval = ini_->getConfigValue("PROFILE", "LVAL", "");
  // The name is merely encoded; the key in LVAL is protected as well.
  EXPECT_EQ(decode64(lkey), "ann");
  ASSERT_FALSE(lval.empty());
  // Base64 encoders may break long lines, and the entry has to stay on one.
  EXPECT_EQ(lval.find('\n'), std::string::npos);
  EXPECT_EQ(decode64(lval).find(key_), std::string::npos) << "the key is not stored in the clear";
#ifndef _WIN32
  // On Windows the system keeps the machine's key; elsewhere it is a file of its own.
  EXPECT_TRUE(fs::exists(dir_.path() / "keys" / "machine.key"));
#endif

  // A restart: a fresh manager logs the same profile in from the saved entries.
  pm_ = std::make_unique<ProfileManager>();
  ASSERT_TRUE(pm_->loginProfile(root_));
  EXPECT_EQ(pm_->getProfile(), "ann");
  EXPECT_FALSE(ini_->getConfigValue("PROFILE", "LVAL", "").empty());

  // Log-out forgets them; the next start logs nobody in.
  pm_->logoutProfile();
  // The default "x" would show up if the entry were missing, so this proves that it exists and is
  // empty.
  EXPECT_EQ(ini_->getConfigValue("PROFILE", "LKEY", "x"), "");
  EXPECT_EQ(ini_->getConfigValue("PROFILE", "LVAL", "x"), "");
  pm_ = std::make_unique<ProfileManager>();
  EXPECT_FALSE(pm_->loginProfile(root_));

  // An LVAL holding the plain Base64 key still logs in.
  ini_->setConfigValue("PROFILE", "LKEY", encode64("ann"));
  // The 40 characters of the key make 56 in Base64. Such an entry without protection must still be
  // readable.
  ini_->setConfigValue("PROFILE", "LVAL", encode64(key_));
  EXPECT_TRUE(pm_->loginProfile(root_));
  pm_->logoutProfile();

  // A failed start-up log-in leaves the entries (nobody is logged in to clear them).
  ini_->setConfigValue("PROFILE", "LKEY", encode64("ann"));
  // Well formed but wrong, so the log-in gets as far as the database and fails there.
  ini_->setConfigValue("PROFILE", "LVAL", encode64(getSHA1Hash("old")));
  EXPECT_FALSE(pm_->loginProfile(root_));
  EXPECT_EQ(ini_->getConfigValue("PROFILE", "LKEY", ""), encode64("ann"));
}

TEST_F(ProfileManagerTest, UpdatePasswordReKeysTheProfile) {
  makeProfile("ann", key_, "Ann", "my hint");
  ASSERT_TRUE(login("ann", key_));
  pm_->getConfigDB()->setConfigValue("PROFILE", "SECRETQN", "pet?");
  pm_->getConfigDB()->setConfigValue("PROFILE", "SECRETANS", getSHA1Hash("rex"));
  const std::string fresh = getSHA1Hash("new password");
  EXPECT_FALSE(pm_->updatePassword(getSHA1Hash("wrong"), fresh));
  // The new key must not equal the hash of the question, the stored answer or the hash of the
  // hint. The manager sees only hashes of passwords, so it hashes the plain texts to compare them.
  EXPECT_FALSE(pm_->updatePassword(key_, getSHA1Hash("pet?")));
  EXPECT_FALSE(pm_->updatePassword(key_, getSHA1Hash("rex")));
  EXPECT_FALSE(pm_->updatePassword(key_, getSHA1Hash("my hint")));
  // After four refusals the file still opens with the old key, so no half-done change is left.
  EXPECT_TRUE(pm_->authenticateProfile("ann", key_, root_));
  EXPECT_EQ(ini_->getConfigValue("PROFILE", "LKEY", ""), "");

  ASSERT_TRUE(pm_->updatePassword(key_, fresh));
  EXPECT_TRUE(pm_->authenticateCurrentProfile("ann", fresh));
  EXPECT_FALSE(pm_->authenticateProfile("ann", key_, root_));
  EXPECT_TRUE(pm_->authenticateProfile("ann", fresh, root_));
  // A change of password saves the log-in even though this session was started without asking for
  // that.
  EXPECT_FALSE(ini_->getConfigValue("PROFILE", "LKEY", "").empty());
  EXPECT_FALSE(ini_->getConfigValue("PROFILE", "LVAL", "").empty());

  // The sync service is sent the new key together with the profile's settings, marked as coming
  // from inside the platform.
  auto info = sync_.waitFor(1);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]->getOperation(), "profileinfo");
  EXPECT_EQ((*info[0])["profile"]["name"].getString(), "ann");
  EXPECT_EQ((*info[0])["profile"]["password"].getString(), fresh);
  EXPECT_TRUE(info[0]->getVariantTable().hasRow("PROFILE"));
  EXPECT_EQ(info[0]->getAuthKey().authSource(), AuthKey::AUTH_SOURCE_INTERNAL);
  // The second event, because the log-in has already sent the first.
  auto changed = waitEvent(2);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ((*changed)["EventNotifierService"]["EventName"].getString(),
            "BOOT_PROFILE_PASSWORD_CHANGED");
  EXPECT_EQ((*changed)["PROFILE"]["PEERID"].getString(), "ann@example.net");

  pm_->logoutProfile();
  // Without a session there is no database to give a new key to, so even the right current key is
  // refused.
  EXPECT_FALSE(pm_->updatePassword(fresh, key_));
  EXPECT_FALSE(login("ann", key_));
  EXPECT_TRUE(login("ann", fresh));
}

TEST_F(ProfileManagerTest, ResetPasswordMakesAShortPasswordAndDropsTheSecretQuestion) {
  makeProfile("ann", key_);
  std::string password;
  EXPECT_FALSE(pm_->resetPassword(password));
  ASSERT_TRUE(login("ann", key_));
  pm_->getConfigDB()->setConfigValue("PROFILE", "SECRETQN", "pet?");
  pm_->getConfigDB()->setConfigValue("PROFILE", "SECRETANS", getSHA1Hash("rex"));
  EXPECT_TRUE(pm_->secretQnAnsSet());

  ASSERT_TRUE(pm_->resetPassword(password));
  // Eight hexadecimal digits, a dash and two more: 11 characters that a user can type.
  EXPECT_TRUE(Poco::RegularExpression("^[0-9a-f]{8}-[0-9a-f]{2}$").match(password)) << password;
  // The old question and answer must not outlive the password they belonged to.
  EXPECT_FALSE(pm_->secretQnAnsSet());
  EXPECT_EQ(ini_->getConfigValue("PROFILE", "LKEY", ""), "") << "no saved log-in, none made";
  EXPECT_TRUE(sync_.received().empty()) << "a reset sends no profileinfo";
  pm_->logoutProfile();
  EXPECT_FALSE(pm_->secretQnAnsSet());
  // The method hands out the password itself, and the database key is its hash.
  EXPECT_TRUE(login("ann", getSHA1Hash(password))) << message_;

  // With a saved log-in the reset rewrites it, and the next start uses the new key.
  pm_->saveProfile(true);
  ASSERT_TRUE(pm_->resetPassword(password));
  pm_ = std::make_unique<ProfileManager>();
  // Would fail if LVAL still held the key from before the reset.
  EXPECT_TRUE(pm_->loginProfile(root_));
}

TEST_F(ProfileManagerTest, SecretQuestionCheckCountsFailuresAndHonoursTheLock) {
  makeProfile("ann", key_);
  EXPECT_FALSE(pm_->verifySecretQnAns("pet?", "a", key_));
  EXPECT_FALSE(pm_->secretQnAnsSet());
  ASSERT_TRUE(login("ann", key_));
  pm_->getConfigDB()->setConfigValue("PROFILE", "SECRETQN", "Pet?");
  // The answer is passed and stored as a hash; the question is compared as plain text, with its
  // case.
  const std::string answer = getSHA1Hash("rex");
  pm_->getConfigDB()->setConfigValue("PROFILE", "SECRETANS", answer);
  EXPECT_TRUE(pm_->verifySecretQnAns("Pet?", answer, key_));
  // Ten mismatches (question case, answer, key) reach the limit...
  for (int i = 0; i < 10; ++i) {
    // Each round spoils exactly one of the three: the question when i is 0, 3, 6 or 9, the answer
    // when it is 1, 4 or 7, the key when it is 2, 5 or 8. So each kind of mismatch is shown to
    // fail by itself.
    const std::string q = i % 3 == 0 ? "pet?" : "Pet?";
    const std::string a = i % 3 == 1 ? getSHA1Hash("max") : answer;
    const std::string k = i % 3 == 2 ? getSHA1Hash("x") : key_;
    EXPECT_FALSE(pm_->verifySecretQnAns(q, a, k)) << i;
    // This check does not go through login(), so the test moves the clock itself to make each
    // failure count.
    clock_->advance(Poco::Timespan(0, 1000));
  }
  // ...after which even the right answers are refused until the lock ends, and so is a log-in.
  hx::testing::LogCapture log("UserManager");
  EXPECT_FALSE(pm_->verifySecretQnAns("Pet?", answer, key_));
  EXPECT_TRUE(log.Contains("Too many Login Attempts, Locked!"));
  // The secret question and the log-in share one tracker, so failures in one lock the other as
  // well.
  EXPECT_FALSE(login("ann", key_));
  EXPECT_EQ(message_, "Too many attempts");
  clock_->advanceSeconds(601);
  EXPECT_TRUE(pm_->verifySecretQnAns("Pet?", answer, key_));
}

TEST_F(ProfileManagerTest, StatisticsAreCountedAndWritten) {
  makeProfile("ann", key_);
  // 59 minutes and 59 seconds. Only whole minutes are stored, so this adds 59.
  Poco::Timespan uptime(0, 0, 59, 59, 0);
  // The third hook is where the manager asks its owner for the time since the start.
  pm_->setOwnerHooks({nullptr, nullptr, [&] { return uptime; }});
  pm_->updateFilesServed(100);  // counts while nobody is logged in; nothing is written
  pm_->updatePersistentStats();
  withProfileDb("ann", key_,
                [](Misc::ConfigDb& db) { db.setConfigValue("PROFILE", "TOTALUPTIMEMINS", "100"); });
  ASSERT_TRUE(login("ann", key_));
  pm_->updateFilesServed(5);
  pm_->updateFilesServed(7);
  // The file counted before the log-in is gone, because the log-in loads the stored counters over
  // those in memory: 2 files and 5 + 7 = 12 bytes remain.
  EXPECT_EQ(pm_->getFilesServed(), 2u);
  EXPECT_EQ(pm_->getFilesServedSize(), 12u);
  pm_->updatePersistentStats();
  Misc::ConfigDb* db = pm_->getConfigDB();
  // The 100 minutes found at the log-in plus 59 from the hook.
  EXPECT_EQ(db->getConfigValue("PROFILE", "TOTALUPTIMEMINS", ""), "159");
  EXPECT_EQ(db->getConfigValue("PROFILE", "TOTALFILESSERVED", ""), "2");
  EXPECT_EQ(db->getConfigValue("PROFILE", "TOTALFILESSERVEDSIZE", ""), "12");
  uptime = Poco::Timespan(0, 2, 0, 0, 0);
  pm_->updatePersistentStats();
  // The sum starts again from the value read at the log-in: 100 + 120 = 220. Adding to the entry
  // just written would give 159 + 120 = 279 and count the first hour twice.
  EXPECT_EQ(db->getConfigValue("PROFILE", "TOTALUPTIMEMINS", ""), "220") << "no adding up";

  pm_->resetStats();
  EXPECT_EQ(db->getConfigValue("PROFILE", "TOTALUPTIMEMINS", ""), "0");
  pm_->updatePersistentStats();
  // The reset also sets the remembered starting value to 0, so what is written now is the owner's
  // uptime alone, 120 minutes.
  EXPECT_EQ(db->getConfigValue("PROFILE", "TOTALUPTIMEMINS", ""), "120");
  EXPECT_EQ(db->getConfigValue("PROFILE", "TOTALFILESSERVED", ""), "0");
  EXPECT_EQ(db->getConfigValue("PROFILE", "TOTALFILESSERVEDSIZE", ""), "0");
}

TEST_F(ProfileManagerTest, UserDataFolderDomainAndSwitches) {
  makeProfile("ann", key_);
  ASSERT_TRUE(login("ann", key_));
  // Waits for the log-in event, so that the order of events checked below is certain.
  waitEvent(1);
  // Setting the folder it already has, or an empty one, changes nothing and sends no event; the
  // list of exactly two events below proves both.
  pm_->setProfileUserDataDir(pm_->getProfileUserDataDir());
  pm_->setProfileUserDataDir("");
  pm_->setProfileUserDataDir("D:\\data");
  EXPECT_EQ(pm_->getProfileUserDataDir(), "D:\\data");
  EXPECT_FALSE(pm_->isDefaultProfileUserDataDir());
  auto event = waitEvent(2);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ((*event)["PROFILE"]["USER_DATA_DIR"].getString(), "D:\\data");
  EXPECT_EQ(eventNames(),
            (std::vector<std::string>{"BOOT_PROFILE_LOGIN_EVENT", "USER_DATA_DIR_CHANGED"}));

  pm_->setDomain("example.org");
  pm_->setNelvorSyncDir("E:\\sync");
  EXPECT_EQ(pm_->getDomain(), "example.org");
  EXPECT_EQ(pm_->getNelvorSyncDir(), "E:\\sync");

  EXPECT_TRUE(pm_->showNotifications());
  EXPECT_TRUE(pm_->showUIOnLaunch());
  EXPECT_TRUE(pm_->startOnBoot());
  // With an argument the same name is the setter; the three switches are stored separately, so the
  // notifications stay on.
  pm_->showUIOnLaunch(false);
  pm_->startOnBoot(false);
  EXPECT_TRUE(pm_->showNotifications());
  EXPECT_FALSE(pm_->showUIOnLaunch());
  EXPECT_FALSE(pm_->startOnBoot());
  EXPECT_EQ(ini_->getConfigValue("NELVOR", "START_ON_BOOT", ""), "0");
  // Comes last, because it takes the ini database away from the shared settings. The switch then
  // answers false, although its default with a database is true.
  Nelvor::Settings()->setIniConfigManager(nullptr);
  EXPECT_FALSE(pm_->showNotifications()) << "no ini database";
}

TEST_F(ProfileManagerTest, SettingsGettersAndTheHttpsSwitch) {
  EXPECT_FALSE(pm_->isHTTPS());
  auto configEx = Nelvor::Settings()->getConfigEx();
  configEx->setValue("SSLAccess", VariantField(true));
  ASSERT_TRUE(configEx->save());
  EXPECT_TRUE(pm_->isHTTPS());
  configEx->setValue("HttpPort", VariantField(9999));
  // The HTTPS switch follows the settings at once, whereas a new port needs a new manager.
  EXPECT_EQ(pm_->getHTTPPort(), 8080) << "read once, at construction";
  EXPECT_FALSE(pm_->getHTTPProxyEnabled());
  configEx->setValue("HTTPProxyHost", VariantField("proxy"));
  // There is no switch of its own for the proxy: naming a host turns it on.
  EXPECT_TRUE(pm_->getHTTPProxyEnabled());
  EXPECT_EQ(pm_->allowedWebServerAccess(), "all");
  EXPECT_TRUE(pm_->allowNetwork());
  EXPECT_FALSE(pm_->allowRemoteAdmin());
  EXPECT_EQ(pm_->getAppRoot(), root_);
  EXPECT_EQ(pm_->getErrorLogRoot(), root_ + "\\logs\\errorlogs");
  EXPECT_FALSE(pm_->needsUserAttention());
}

// The getters of the peer id, domain, flags and counters answer while a log-in holds the
// manager's lock (here: inside the owner's log-in hook).
TEST_F(ProfileManagerTest, GettersDoNotWaitForALogin) {
  makeProfile("ann", key_);
  std::promise<void> inHook;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook runs in the middle of a log-in. Holding it there keeps the log-in unfinished for as
  // long as the test needs.
  pm_->setOwnerHooks({[&] {
                        inHook.set_value();
                        released.wait();
                      },
                      nullptr, nullptr});
  // The launch policy is needed: a deferred task would not start before get(), and the next wait
  // would not end.
  auto loggingIn = std::async(std::launch::async, [&] { return login("ann", key_); });
  // Makes sure that the log-in has reached the hook before the getters are tried.
  inHook.get_future().wait();
  auto reader = std::async(std::launch::async, [&] {
    return pm_->getPeerID().toString() + "|" + pm_->getDomain() + "|" + pm_->getNelvorSyncDir() +
           "|" + std::to_string(pm_->isProfileLoggedIn()) + "|" +
           std::to_string(pm_->getFilesServed() + pm_->getTotalUptime());
  });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Peer id and flag are already set when the hook runs, although the log-in has not returned;
  // domain and sync folder are still empty, and the counters add up to 0.
  EXPECT_EQ(reader.get(), "ann@example.net|||1|0");
  // Must come before get() on the log-in, which would otherwise wait for the hook for good.
  release.set_value();
  EXPECT_TRUE(loggingIn.get());
}

// The three parts of an authenticated URL query "ts=<t>&tu=<u>&th=<h>".
struct UrlAuth {
  // In this order: the URL token, the value that was signed and the digest over them.
  std::string t, u, h;
};
// Gives three empty parts when the text does not have the expected form. The first "&th=" ends the
// value, so a test value may contain "&" but not that text.
UrlAuth splitUrlAuth(const std::string& query) {
  UrlAuth parts;
  std::size_t u = query.find("&tu=");
  std::size_t h = query.find("&th=");
  if (!query.starts_with("ts=") || u == std::string::npos || h == std::string::npos) return parts;
  parts.t = query.substr(3, u - 3);
  // For "ts=T1&tu=/a&th=H1" the marks are found at 5 and 11: the first part is the 2 characters
  // from 3 on, this one the 11 - 5 - 4 = 2 characters from 9 on, and the last starts at 15.
  parts.u = query.substr(u + 4, h - u - 4);
  parts.h = query.substr(h + 4);
  return parts;
}

// One character of the text changed.
std::string changed(std::string text) {
  // The text must not be empty. Length and alphabet stay the same, since "a" and "b" are both
  // hexadecimal digits, so a refusal comes from the changed value and not from its form.
  text.back() = text.back() == 'a' ? 'b' : 'a';
  return text;
}

TEST_F(ProfileManagerTest, UrlAuthNeedsALoggedInProfile) {
  makeProfile("ann", key_);
  EXPECT_EQ(pm_->generateURLAuth("/files/a.txt"), "");
  EXPECT_FALSE(pm_->isURLAuthOK("/files/a.txt", "t", "h"));
  std::string out = "keep";
  EXPECT_FALSE(pm_->getSecurityToken("anything", out));
  // A refusal leaves the caller's text as it was.
  EXPECT_EQ(out, "keep");

  ASSERT_TRUE(login("ann", key_)) << message_;
  UrlAuth made = splitUrlAuth(pm_->generateURLAuth("/files/a.txt"));
  // Shows that the three parts are good while ann is logged in, so the refusal after the log-out
  // is due to the log-out. Note the order of the arguments: value, token, digest.
  ASSERT_TRUE(pm_->isURLAuthOK(made.u, made.t, made.h));
  ASSERT_TRUE(pm_->logoutProfile());
  EXPECT_FALSE(pm_->isURLAuthOK(made.u, made.t, made.h));
}

TEST_F(ProfileManagerTest, SecurityTokenIsDerivedFromInputAndKey) {
  makeProfile("ann", key_);
  ASSERT_TRUE(login("ann", key_)) << message_;
  std::string out = "keep";
  EXPECT_FALSE(pm_->getSecurityToken("", out));
  EXPECT_EQ(out, "keep");
  ASSERT_TRUE(pm_->getSecurityToken("some input", out));
  // Input and key are hashed separately and joined before the last hash. key_ is already the hash
  // of a password and is hashed once more here.
  EXPECT_EQ(out, getSHA1Hash(getSHA1Hash("some input") + getSHA1Hash(key_)));
}

TEST_F(ProfileManagerTest, UrlAuthAcceptsItsOwnQueryAndNothingAltered) {
  makeProfile("ann", key_);
  ASSERT_TRUE(login("ann", key_)) << message_;
  // An empty value gives the bare frame, without a token or digest.
  EXPECT_EQ(pm_->generateURLAuth(""), "ts=&tu=&th=");

  // The blank and the "&" would be changed by URL encoding, so they show that the value is passed
  // on as it is.
  const std::string value = "/files/a b&c.txt";
  std::string query = pm_->generateURLAuth(value);
  UrlAuth made = splitUrlAuth(query);
  EXPECT_EQ(query, "ts=" + made.t + "&tu=" + value + "&th=" + made.h) << "nothing is encoded";
  EXPECT_EQ(made.t.size(), 36u);
  EXPECT_EQ(made.h.size(), 40u);
  EXPECT_TRUE(pm_->isURLAuthOK(made.u, made.t, made.h));

  hx::testing::LogCapture log("UserManager");
  EXPECT_FALSE(pm_->isURLAuthOK(changed(made.u), made.t, made.h));
  EXPECT_FALSE(pm_->isURLAuthOK(made.u, made.t, changed(made.h)));
  // The digest is compared as text, so the same digits in capitals do not match.
  EXPECT_FALSE(pm_->isURLAuthOK(made.u, made.t, Poco::toUpper(made.h)));
  // A wrong value or digest fails without this message; it is kept for a token that the manager
  // does not know.
  EXPECT_FALSE(log.Contains(
      "Invalid Token for URL Auth Passed In. Check if you are using an expired Token!"));
  EXPECT_FALSE(pm_->isURLAuthOK(made.u, changed(made.t), made.h));
  EXPECT_TRUE(log.Contains(
      "Invalid Token for URL Auth Passed In. Check if you are using an expired Token!"));
  EXPECT_FALSE(pm_->isURLAuthOK("", made.t, made.h));
  EXPECT_FALSE(pm_->isURLAuthOK(made.u, "", made.h));
  EXPECT_FALSE(pm_->isURLAuthOK(made.u, made.t, ""));
}

TEST_F(ProfileManagerTest, UrlAuthOutlivesOneTokenRenewalButNotTwo) {
  makeProfile("ann", key_);
  ASSERT_TRUE(login("ann", key_)) << message_;
  UrlAuth first = splitUrlAuth(pm_->generateURLAuth("/a"));

  // Checking never renews: long after the lifetime the query still holds.
  clock_->advanceSeconds(1000);
  EXPECT_TRUE(pm_->isURLAuthOK(first.u, first.t, first.h));

  // Making a query is what renews the token once its lifetime is over; the one before stays valid.
  UrlAuth second = splitUrlAuth(pm_->generateURLAuth("/a"));
  EXPECT_NE(second.t, first.t);
  EXPECT_TRUE(pm_->isURLAuthOK(first.u, first.t, first.h));
  EXPECT_TRUE(pm_->isURLAuthOK(second.u, second.t, second.h));

  clock_->advanceSeconds(301);
  UrlAuth third = splitUrlAuth(pm_->generateURLAuth("/a"));
  EXPECT_NE(third.t, second.t);
  hx::testing::LogCapture log("UserManager");
  // Two renewals later the first token is neither the current nor the previous one, while the
  // second has just become the previous one.
  EXPECT_FALSE(pm_->isURLAuthOK(first.u, first.t, first.h));
  EXPECT_TRUE(log.Contains(
      "Invalid Token for URL Auth Passed In. Check if you are using an expired Token!"));
  EXPECT_TRUE(pm_->isURLAuthOK(second.u, second.t, second.h));
}

TEST_F(ProfileManagerTest, UrlAuthEndsWithANewKeyOrARestart) {
  makeProfile("ann", key_);
  ASSERT_TRUE(login("ann", key_)) << message_;
  UrlAuth made = splitUrlAuth(pm_->generateURLAuth("/a"));
  ASSERT_TRUE(pm_->updatePassword(key_, getSHA1Hash("new password")));
  // The digest depends on the profile's key, so a new password ends the queries made before it.
  EXPECT_FALSE(pm_->isURLAuthOK(made.u, made.t, made.h));

  UrlAuth again = splitUrlAuth(pm_->generateURLAuth("/a"));
  ASSERT_TRUE(pm_->isURLAuthOK(again.u, again.t, again.h));
  // The token itself is the same as before the change, so the refusal above came from the digest.
  EXPECT_EQ(again.t, made.t);

  // A restarted platform has a new security secret (and URL token).
  pm_->logoutProfile();
  pm_ = std::make_unique<ProfileManager>();
  ASSERT_TRUE(login("ann", getSHA1Hash("new password"))) << message_;
  // Profile and key are the same as when the query was made; what changed is the secret that each
  // manager makes for itself.
  EXPECT_FALSE(pm_->isURLAuthOK(again.u, again.t, again.h));
}

TEST_F(ProfileManagerTest, OemTokenLoginNeedsAFallingCounter) {
  makeProfile("ann", key_);
  const std::string oemKey = "shared-oem-key";
  // What the other side has to send: the SHA-1 of the shared token directly followed by the
  // counter's text.
  auto digest = [&](const std::string& counter) { return getSHA1Hash(oemKey + counter); };
  EXPECT_FALSE(pm_->authenticateProfileWithOEMToken(digest("0"), "0")) << "nobody logged in";
  ASSERT_TRUE(login("ann", key_)) << message_;
  Misc::ConfigDb* db = pm_->getConfigDB();
  // The default "-" is no counter, so a missing entry can be told from a stored one.
  auto storedCounter = [&] { return db->getConfigValue("PROFILE", "OEMAUTHTOKENCOUNTER", "-"); };

  // No counter stored, or one that is not a plain decimal: never.
  db->setConfigValue("PROFILE", "OEMAUTHTOKEN", oemKey);
  EXPECT_FALSE(pm_->authenticateProfileWithOEMToken(digest("5"), "5"));
  // The last one is 2 to the power of 64, one more than an unsigned 64-bit number can hold; it
  // must not wrap round to 0, which would let any counter in.
  for (const char* bad : {"", "-1", "+3", " 3", "3x", "18446744073709551616"}) {
    db->setConfigValue("PROFILE", "OEMAUTHTOKENCOUNTER", bad);
    EXPECT_FALSE(pm_->authenticateProfileWithOEMToken(digest("1"), "1")) << bad;
  }

  // Counter 0: any counter, when the digest matches, replaces it.
  db->setConfigValue("PROFILE", "OEMAUTHTOKENCOUNTER", "0");
  EXPECT_FALSE(pm_->authenticateProfileWithOEMToken(changed(digest("500")), "500"));
  EXPECT_FALSE(pm_->authenticateProfileWithOEMToken(Poco::toUpper(digest("500")), "500"));
  // Refused attempts must not use the counter up, or a bad digest could block the real one.
  EXPECT_EQ(storedCounter(), "0");
  EXPECT_TRUE(pm_->authenticateProfileWithOEMToken(digest("500"), "500"));
  EXPECT_EQ(storedCounter(), "500");

  // Then each one must be smaller than the last.
  struct Case {
    std::string counter;
    bool accepted;
  };
  db->setConfigValue("PROFILE", "OEMAUTHTOKENCOUNTER", "10");
  // Starting at 10: the digest is right in each row, so the counter alone decides. 10 and 11 are
  // not smaller and "x" is no number; 9 passes and is stored, so the same 9 is refused the second
  // time; 8 is smaller again. This way an accepted pair cannot be used twice.
  for (const Case& c : std::vector<Case>{{"10", false},
                                         {"11", false},
                                         {"x", false},
                                         {"9", true},
                                         {"9", false},
                                         {"1,0", false},
                                         {"8", true}}) {
    EXPECT_EQ(pm_->authenticateProfileWithOEMToken(digest(c.counter), c.counter), c.accepted)
        << c.counter;
  }
  EXPECT_EQ(storedCounter(), "8");
  // The stored counter may have a thousands separator: it is read as 1000, so 999 is smaller and
  // passes.
  db->setConfigValue("PROFILE", "OEMAUTHTOKENCOUNTER", "1,000");
  EXPECT_TRUE(pm_->authenticateProfileWithOEMToken(digest("999"), "999"));

  // Without the shared token nothing passes.
  db->setConfigValue("PROFILE", "OEMAUTHTOKEN", "");
  db->setConfigValue("PROFILE", "OEMAUTHTOKENCOUNTER", "0");
  EXPECT_FALSE(pm_->authenticateProfileWithOEMToken(getSHA1Hash("1"), "1"));
}

}  // namespace
}  // namespace Nelvor::Data
