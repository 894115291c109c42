// The user manager's operations on the profiles themselves, through the real dispatcher, on real
// keyed profiles; the account service is the loopback HTTPS stub.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/data/testing/pictures.h"
#include "platform/misc/settings.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/system/testing/user_manager_account_fixture.h"
#include "platform/util/checksums.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using Data::AuthKey;
using hx::testing::FakeAccountService;
using testing::Answer;
using testing::Request;
using Reply = FakeAccountService::Reply;
using Util::getSHA1Hash;

constexpr int kLocal = AuthKey::AUTH_LOCATION_LOCAL;
// Used beside kRemote to show that a trusted caller is not taken for a local one.
constexpr int kTrusted = AuthKey::AUTH_LOCATION_TRUSTED;
constexpr int kRemote = AuthKey::AUTH_LOCATION_REMOTE;

// Gives each test a resource archive and an account service that accepts new ids, on top of the
// base fixture's folder, dispatcher helpers and keyed profiles.
class UserManagerProfilesTest : public testing::UserManagerAccountFixture {
 protected:
  void SetUp() override {
    // The base must be set up first, since the lines below use its folder and its account service.
    UserManagerAccountFixture::SetUp();
    // Eight pixels square against the four of the picture made for "ann", so the bytes of a reply
    // tell which of the two was served.
    defaultPicture_ = Data::Testing::makePng(8, 8);
    // Another entry stands before the picture, so a correct reply shows that the entry is found by
    // its path and not by its position.
    hx::testing::writeZip((dir_.path() / "resources.zip").string(),
                          {{"docs/names.txt", "admin"}, {"standard/profile.png", defaultPicture_}});
    // The id is echoed in the token, so each created profile gets its own: "myname" receives
    // "account-token-myname".
    account_.handle("createid", [](const FakeAccountService::Request& request) {
      return Reply::envelope("createid", 1, "account-token-" + request.field("id"));
    });
  }

  // An anonymous request from the interface: the account operations need no session.
  Request open(const std::string& operation, const std::string& body = "",
               int location = kLocal) {
    return request(operation, body, location, 0);
  }

  // Changes the running configuration only and writes nothing to disk, unlike the code under test,
  // which also saves when it closes the switch.
  void setRemoteAdmin(bool on) {
    Nelvor::Settings()->getConfigEx()->setValue("RemoteAdmin", Data::VariantField(on));
  }
  // Reads configex.xml into a fresh row, so the answer comes from the disk and not from the live
  // settings. The read is checked with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  bool savedRemoteAdmin() {
    Data::VariantRow saved;
    EXPECT_TRUE(saved.read((dir_.path() / "configex.xml").string()));
    return saved["RemoteAdmin"].getBool();
  }

  std::string defaultPicture_;
};

TEST_F(UserManagerProfilesTest, ProfileListForLocalAndRemoteCallers) {
  makeListedProfile("ann", "Ann A.", "my <hint>");
  EXPECT_EQ(body(open("getprofilelist")),
            "<profiles><profile><name>ann</name><hint>my &lt;hint&gt;</hint><displayname>Ann "
            "A.</displayname></profile></profiles>");
  // The trusted caller sees a fixed text for the hint and the profile's name in place of "Ann A.".
  EXPECT_EQ(body(open("getprofilelist", "", kTrusted)),
            "<profiles><profile><name>ann</name><hint>Not Shown Remotely</hint>"
            "<displayname>ann</displayname></profile></profiles>");
  // The caller is local, so it is the last argument, the source, that causes this refusal.
  EXPECT_EQ(body(request("getprofilelist", "", kLocal, 0, 69)),
            envelope("AuthenticationFailed", 0, "Bad Source"));
}

TEST_F(UserManagerProfilesTest, ProfilePictureOrTheStandardOne) {
  makeProfile("ann", key_);
  makeProfile("bob", key_);
  const std::string annPicture = Data::Testing::makePng(4, 4);
  Data::Testing::writeBytes((profileDir("ann") / "profile.png").string(), annPicture);
  const auto picture = [&](const std::string& query) {
    Request message = open("getprofileimage");
    // The picture's name travels in the request's query, not in the body as the fields of the
    // other operations do. An empty query leaves the field as open() made it.
    if (!query.empty()) (*message)["HTTPRequest"]["HTTPRequest"] = Data::VariantField(query);
    return call(message);
  };
  struct Case {
    const char* query;
    bool loggedIn;
    // A reference, so the pictures must outlive the table; both do, one as a local of the test and
    // the other as a member of the fixture.
    const std::string& bytes;
  };
  const std::vector<Case> cases = {
      {"profile=ann", false, annPicture},
      {"profile=bob", false, defaultPicture_},  // no profile.png in its folder
      {"profile=nobody", false, defaultPicture_},
      {"profile=..%2Fann", false, defaultPicture_},
      {"profile=ann.png", false, defaultPicture_},
      {"", false, defaultPicture_},
      {"profile=bob", true, defaultPicture_},
      {"profile=..%5Cbob", true, annPicture},  // not a plain name: the logged-in profile's
      {"", true, annPicture},
  };
  // The logged-out cases have to run first, because nothing in this test logs "ann" out again.
  for (bool loggedIn : {false, true}) {
    if (loggedIn) login("ann", key_);
    for (const Case& c : cases) {
      if (c.loggedIn != loggedIn) continue;
      SCOPED_TRACE(std::string(c.query) + (loggedIn ? ", logged in" : ""));
      Answer answer = picture(c.query);
      // Compared inside EXPECT_TRUE so that a failure does not print the raw bytes of two
      // pictures.
      EXPECT_TRUE(answer.body == c.bytes);
      EXPECT_EQ(answer.field("Content-Type"), "image/png");
      EXPECT_EQ(answer.from, "");
    }
  }

  // Without the archive the front end gets the missing-file text.
  fs::remove(dir_.path() / "resources.zip");
  // "ann" is still logged in, but "bob" is a valid name without a picture, so the request depends
  // on the archive that was just removed.
  Answer missing = picture("profile=bob");
  EXPECT_EQ(missing.body, "Error: Cannot find file...");
  EXPECT_EQ(missing.field("Content-Type"), "text/html");
}

TEST_F(UserManagerProfilesTest, CreationPageSaysWhetherCreationIsAllowed) {
  const auto page = [](bool allowed) {
    return std::string("<profilecreation><profilecreationrecord><creation>1</creation><domain>"
                       "example.net</domain><creationallowed>") +
           (allowed ? "1" : "0") + "</creationallowed><reason>" +
           (allowed ? "" : "Remote Profile Creation is not enabled, please enable it first") +
           "</reason><savepassword>0</savepassword></profilecreationrecord></profilecreation>";
  };
  EXPECT_EQ(body(open("beginprofilecreation")), page(true));
  EXPECT_EQ(body(open("beginprofilecreation", "", kTrusted)), page(false));
  setRemoteAdmin(true);
  EXPECT_EQ(body(open("beginprofilecreation", "", kRemote)), page(true));
  makeProfile("ann", key_);
  login("ann", key_);
  // The caller is local and the switch is still on from above, so the logged-in profile alone
  // accounts for the refusal.
  EXPECT_EQ(body(open("beginprofilecreation")), page(false));
}

TEST_F(UserManagerProfilesTest, IdCheckAsksTheAccountServiceAboutAUsableId) {
  const std::string reply = envelope("checkid", 1, "ID available");
  account_.reply("checkid", Reply::envelope("checkid", 1, "ID available"));
  const auto checkid = [](const std::string& message) { return envelope("checkid", 0, message); };

  EXPECT_EQ(body(open("checkid", "id=abc")), checkid("bad ID"));
  // The field decodes to "ab-cd", which is long enough at five characters and fails only because
  // of the hyphen.
  EXPECT_EQ(body(open("checkid", "id=ab%2Dcd")), checkid("bad ID"));
  EXPECT_EQ(body(open("checkid", "other=abcd")), checkid("incomplete form data"));
  EXPECT_EQ(body(open("checkid", "id=Abcd", kTrusted)),
            checkid("Cannot perform checkid from remote location"));
  // None of the four refusals above got as far as the account service.
  EXPECT_TRUE(account_.requests("checkid").empty());

  EXPECT_EQ(body(open("checkid", "id=Abcd")), reply);
  setRemoteAdmin(true);
  // Four characters is the shortest id accepted, and the switch lets even a remote caller ask.
  EXPECT_EQ(body(open("checkid", "id=ZZ99", kRemote)), reply);
  const auto asked = account_.requests("checkid");
  // Stops the test here if the count is wrong, because the next lines index both requests.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].field("id"), "abcd");
  EXPECT_EQ(asked[1].field("id"), "zz99");

  makeProfile("ann", key_);
  login("ann", key_);
  EXPECT_EQ(body(open("checkid", "id=abcd")),
            checkid("Cannot perform checkid when profile is logged in"));
}

TEST_F(UserManagerProfilesTest, CreationMakesTheLowerCaseProfile) {
  const std::string key = getSHA1Hash("pass word 1");
  const std::string remote = envelope("createprofile", 0, "Cannot create profile from remote location");
  // A local caller without a password gets past the location check and fails on the fields. The
  // trusted one below sends both fields and fails on the location.
  EXPECT_EQ(body(open("createprofile", form({{"profile", "MyName"}}))),
            envelope("createprofile", 0, "Bad Request"));
  EXPECT_EQ(body(open("createprofile", form({{"profile", "MyName"}, {"password", key}}), kTrusted)),
            remote);

  const std::string full = form({{"profile", "MyName"},
                                 {"password", key},
                                 {"hint", "a <b>hint</b>"},
                                 {"displayname", "My (Name)"},
                                 {"email", "Me@Example.COM"},
                                 {"token", "oem-1"}});
  Answer created = call(open("createprofile", full));
  EXPECT_EQ(created.body, envelope("createprofile", 1, ""));
  EXPECT_TRUE(fs::exists(profileDir("myname") / "profile.db"));
  // Creating a profile does not log it in; if it did, the creations that follow would be refused.
  EXPECT_FALSE(profiles().isProfileLoggedIn());
  const auto ids = account_.requests("createid");
  // One request in all: the two refused attempts before it never asked for an id.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].field("id"), "myname");
  withProfileDb("myname", key, [](Misc::ConfigDb& db) {
    EXPECT_EQ(db.getConfigValue("PROFILE", "OEMAUTHTOKEN", ""), "oem-1");
  });
  // Hint and display name are cleaned of markup.
  Data::VariantRow texts;
  ASSERT_TRUE(texts.read((profileDir("myname") / "profile.vr").string()));
  EXPECT_EQ(texts["hint"].getString(), "a hint");
  EXPECT_EQ(texts["displayname"].getString(), "My &#40;Name&#41;");
  // The same form a second time fails because "myname" now exists. Only the result is checked, not
  // the wording of the message.
  EXPECT_EQ(body(open("createprofile", full)).find("<result>0</result>") != std::string::npos,
            true);

  // The switch lets one remote creation through and closes behind it.
  setRemoteAdmin(true);
  EXPECT_EQ(body(open("createprofile", form({{"profile", "second"}, {"password", key}}), kRemote)),
            envelope("createprofile", 1, ""));
  // The live value and the saved one are checked separately, since closing the switch takes both a
  // setValue and a save.
  EXPECT_FALSE(profiles().allowRemoteAdmin());
  EXPECT_FALSE(savedRemoteAdmin());
  EXPECT_EQ(body(open("createprofile", form({{"profile", "third"}, {"password", key}}), kRemote)),
            remote);
  // The refused request must also leave no folder behind.
  EXPECT_FALSE(fs::exists(profileDir("third")));

  login("second", key);
  EXPECT_EQ(body(open("createprofile", form({{"profile", "fourth"}, {"password", key}}))),
            envelope("createprofile", 0, "Cannot create profile when profile is logged in"));
}

TEST_F(UserManagerProfilesTest, RecoveryNeedsTheAccountsToken) {
  const std::string key = getSHA1Hash("pass word 1");
  account_.reply("recoverprofile", Reply::envelope("recoverprofile", 1, "recovered-token"));
  // First the token is missing, then the email; recovery insists on both.
  EXPECT_EQ(body(open("recoverprofile",
                      form({{"profile", "ann"}, {"password", key}, {"email", "a@example.com"}}))),
            envelope("recoverprofile", 0, "Bad Request"));
  EXPECT_EQ(body(open("recoverprofile",
                      form({{"profile", "ann"}, {"password", key}, {"token", "t"}}))),
            envelope("recoverprofile", 0, "Bad Request"));
  // This form lacks three of the needed fields, yet the answer is about the location, which is
  // checked before the form's fields.
  EXPECT_EQ(body(open("recoverprofile", "profile=ann", kRemote)),
            envelope("recoverprofile", 0, "Cannot Recover profile from remote location"));

  EXPECT_EQ(body(open("recoverprofile", form({{"profile", "Annie"},
                                             {"password", key},
                                             {"email", "Ann@Example.com"},
                                             {"token", "Rec-Token"}}))),
            envelope("recoverprofile", 1, ""));
  const auto asked = account_.requests("recoverprofile");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].field("id"), "annie");
  // The token keeps its capitals while the id is lower-cased, as a changed token would no longer
  // match.
  EXPECT_EQ(asked[0].field("token"), "Rec-Token");
  EXPECT_TRUE(fs::exists(profileDir("annie") / "profile.db"));
  // Recovery takes its token from the "recoverprofile" reply and must not register a new id.
  EXPECT_TRUE(account_.requests("createid").empty());
}

TEST_F(UserManagerProfilesTest, DeletionTakesOnlyAPlainProfileName) {
  makeProfile("ann", key_);
  makeProfile("bob", key_);
  // A profile outside the profiles folder, which a name with a path in it would reach.
  fs::copy(profileDir("bob"), dir_.path() / "stray", fs::copy_options::recursive);
  const std::string unable = envelope("deleteprofile", 0, "Unable to delete profile");
  // Sends the right password by default, so a refusal comes from the name or the location alone.
  const auto remove = [&](const std::string& name, int location = kLocal) {
    return body(open("deleteprofile", form({{"profilename", name}, {"password", key_}}), location));
  };
  EXPECT_EQ(remove("nobody"), unable);
  // "Ann" belongs here because deletion does not lower-case the name as creation does; the others
  // try to leave the profiles folder or re-enter it by a path.
  for (const char* name : {"../stray", "..\\stray", "../profiles/ann", "..", "Ann"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(remove(name), unable);
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "stray" / "profile.db"));
  EXPECT_EQ(body(open("deleteprofile", form({{"profilename", "ann"}, {"password", "wrong"}}))),
            unable);
  EXPECT_EQ(body(open("deleteprofile", form({{"profilename", "ann"}}))),
            envelope("deleteprofile", 0, ""));
  EXPECT_EQ(remove("ann", kTrusted),
            envelope("deleteprofile", 2, "Cannot delete profile from remote location"));
  // After the wrong password, the missing field and the refused location, the profile is still
  // there for the real deletion.
  EXPECT_TRUE(fs::exists(profileDir("ann")));

  EXPECT_EQ(remove("ann"), envelope("deleteprofile", 1, ""));
  EXPECT_FALSE(fs::exists(profileDir("ann")));
  // With the switch on, the remote location is no obstacle, so the refusal below can only come
  // from the log-in.
  setRemoteAdmin(true);
  login("bob", key_);
  EXPECT_EQ(remove("bob", kRemote),
            envelope("deleteprofile", 0, "Cannot perform delete profile when profile is logged in"));
}

TEST_F(UserManagerProfilesTest, ResetAsksTheAccountService) {
  // The two replies are given out in order: the first reset succeeds and its "mail sent" is
  // dropped, the second fails and its text reaches the caller.
  account_.replies("resetprofile", {Reply::envelope("resetprofile", 1, "mail sent"),
                                    Reply::envelope("resetprofile", 0, "No such profile")});
  EXPECT_EQ(body(open("resetprofile", form({{"profile", "ann"}}))),
            envelope("resetprofile", 0, "Bad Request"));
  EXPECT_EQ(body(open("resetprofile", form({{"profile", "ann"}, {"email", "a@b.com"}}), kRemote)),
            envelope("resetprofile", 2, "Cannot resetprofile profile from remote location"));
  // Neither the incomplete form nor the remote request was passed on.
  EXPECT_TRUE(account_.requests("resetprofile").empty());

  EXPECT_EQ(body(open("resetprofile", form({{"profile", "Ann"}, {"email", "Ann@Example.COM"}}))),
            envelope("resetprofile", 1, ""));
  EXPECT_EQ(body(open("resetprofile", form({{"profile", "ann"}, {"email", "a@b.com"}}))),
            envelope("resetprofile", 0, "No such profile"));
  const auto asked = account_.requests("resetprofile");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].field("id"), "ann");
  // The address arrives lower-cased and still percent-encoded, with %40 standing for the @ sign.
  EXPECT_EQ(asked[0].field("email"), "ann%40example.com");

  makeProfile("ann", key_);
  login("ann", key_);
  EXPECT_EQ(body(open("resetprofile", form({{"profile", "ann"}, {"email", "a@b.com"}}))),
            envelope("resetprofile", 0,
                     "Cannot perform resetprofile profile when profile is logged in"));
}

TEST_F(UserManagerProfilesTest, InternalProfileInfoOnlyForLocalCallers) {
  makeProfile("ann", key_);
  login("ann", key_);
  EXPECT_EQ(body(request("getinternalprofileinfo", "", kTrusted, 0, 0)),
            envelope("AuthenticationFailed", 0, "Bad Location"));
  // Success shows as silence toward the caller, so the test looks for the result at the sync
  // service instead. The single message found there also shows that the refused trusted request
  // sent none.
  EXPECT_TRUE(unanswered(request("getinternalprofileinfo", "", kLocal, 0, 0)));
  auto info = sync_.waitFor(1);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]->getOperation(), "profileinfo");
}

}  // namespace
}  // namespace Nelvor::System
