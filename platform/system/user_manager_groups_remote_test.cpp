// The user manager's group, language and legal-text operations through the real dispatcher:
// groups in a real keyed profile database, translations and resources from zip archives the
// tests write.
#include <Poco/UUID.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/group.h"
#include "platform/data/group_manager.h"
#include "platform/data/image.h"
#include "platform/data/raw_data.h"
#include "platform/data/testing/pictures.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/system/testing/user_manager_account_fixture.h"
#include "platform/util/http.h"
#include "platform/util/po_manager.h"

namespace Nelvor::System {
namespace {

using Data::AuthKey;
using testing::Answer;
using testing::Request;

constexpr int kLocal = AuthKey::AUTH_LOCATION_LOCAL;
constexpr int kOwner = AuthKey::AUTH_ROLE_OWNER;
constexpr int kGuest = AuthKey::AUTH_ROLE_GUEST;
constexpr int kNetwork = AuthKey::AUTH_SOURCE_NETWORK;
constexpr int kUI = AuthKey::AUTH_SOURCE_UI;

// Writes the pairs as gettext entries, a msgid and a msgstr line closed by a blank line. Keys and
// values are inserted unescaped, so they must not contain quotes or backslashes.
std::string po(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text;
  for (const auto& [key, value] : entries) {
    text += "msgid \"" + key + "\"\nmsgstr \"" + value + "\"\n\n";
  }
  return text;
}

// The expected XML of one entry. Tests compare it as text, so it must match the translation
// manager's output character for character.
std::string translation(const std::string& key, const std::string& value) {
  return "<translation><key><![CDATA[" + key + "]]></key><value><![CDATA[" + value +
         "]]></value></translation>";
}

// The translation archives of the process: the translation manager is process-wide and takes
// one master archive per process, so they are written and registered once and left in place
// until the process ends. The language is put back to english after each test.
class Translations {
 public:
  // The function-local static runs the constructor on the first call only, so every SetUp() can
  // call this freely. Its destructor, which deletes the archives, runs at process exit.
  static void install() { static Translations once; }

 private:
  // The process id in the directory name keeps test processes running at the same time from
  // overwriting each other's archives.
  Translations() : dir_(std::filesystem::temp_directory_path() /
                        ("hx_um_translations_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string master = (dir_ / "translations.zip").string();
    // The sets differ on purpose: only german has an entry for "Bad Source", which lets a test see
    // a refusal being translated, and dutch has no counterpart in the photos archive.
    hx::testing::writeZip(master, {{"english.po", po({{"Welcome", "Welcome"}})},
                                   {"german.po", po({{"Welcome", "Willkommen"},
                                                     {"Bad Source", "Falsche Quelle"}})},
                                   {"dutch.po", po({{"Welcome", "Welkom"}})}});
    const std::string photos = (dir_ / "photos.zip").string();
    hx::testing::writeZip(photos, {{"english.po", po({{"Album", "Album"}})},
                                   {"german.po", po({{"Album", "Fotoalbum"}})}});
    // The second argument is the tag under which "getuitranslations" later finds the set: "core"
    // is the handler's default, "photos" has to be asked for.
    Nelvor::PoManager()->addMasterPoVfs(master, "core");
    Nelvor::PoManager()->addPoVfs(photos, "photos");
  }
  ~Translations() { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// Adds translations and a resources archive to the account fixture, along with helpers that send
// form requests and read back what was stored.
class UserManagerGroupTest : public testing::UserManagerAccountFixture {
 protected:
  void SetUp() override {
    UserManagerAccountFixture::SetUp();
    Translations::install();
    // Only the first bytes resemble a PNG; the rest is text. It cannot be decoded, so finding it
    // unchanged in a group shows that the standard picture is stored without being scaled.
    groupPicture_ = "\x89PNG standard group picture";
    // Written anew for each test in the fixture's own directory, so a test may delete it without
    // affecting the others.
    hx::testing::writeZip((dir_.path() / "resources.zip").string(),
                          {{"standard/group.png", groupPicture_},
                           {"docs/tos.txt", "Terms of service"},
                           {"docs/ack.txt", "Acknowledgements"},
                           {"docs/privacy.txt", "Privacy"},
                           {"docs/contributions.txt", "Contributions"}});
  }
  void TearDown() override {
    // The language outlives the fixture because the translation manager is shared by the process.
    // The language list test expects english as current at its start and would fail if an earlier
    // test left another one behind.
    Nelvor::PoManager()->setLanguage("english");
    UserManagerAccountFixture::TearDown();
  }

  // A request with the form as its query text.
  Request queried(const std::string& operation, const std::string& query, int role = kOwner,
                  int source = kUI) {
    // The message is built without a body, then the form text is put into the nested HTTPRequest
    // field, where the handlers' form reader picks it up.
    Request message = request(operation, "", kLocal, role, source);
    (*message)["HTTPRequest"]["HTTPRequest"] = Data::VariantField(query);
    return message;
  }

  // Sends all four fields the operation requires. The defaults suit tests that care only about
  // name and picture; type "1" is the shared group type.
  Answer addGroup(const std::string& name, const std::string& imagePath,
                  const std::string& description = "team", const std::string& type = "1") {
    return call(queried("addnewgroup", form({{"imagepath", imagePath},
                                             {"type", type},
                                             {"desc", description},
                                             {"name", name}})));
  }

  // The stored group of an "addnewgroup" answer.
  std::shared_ptr<Data::Group> storedGroup(const Answer& answer) {
    std::string type;
    bool result = false;
    std::string id;
    // EXPECT is used because the ASSERT macros cannot appear in a function that returns a value.
    // Callers therefore check the returned pointer themselves.
    EXPECT_TRUE(Util::HTTP::parseXMLResult(answer.body, type, result, id));
    EXPECT_TRUE(result) << answer.body;
    // On failure the third field holds an error text or nothing, not an id, and parsing that as a
    // UUID would throw.
    if (!result) return nullptr;
    return um_->getGroupManager()->groupGet(Poco::UUID(id));
  }

  // The length is passed explicitly because picture bytes may contain zeros. A null picture
  // becomes the empty string, which equals no expected picture.
  static std::string bytesOf(const std::shared_ptr<Data::RawData>& raw) {
    if (!raw) return "";
    return std::string(reinterpret_cast<const char*>(raw->getRawData()), raw->getTotalBytes());
  }

  std::string storedLanguage() {
    // The default "<unset>" tells a key that was never written from one written as the empty
    // string, which the language tests rely on.
    return ini_->getConfigValue("Settings", "Language", "<unset>");
  }

  std::string groupPicture_;
};

TEST_F(UserManagerGroupTest, AddNewGroupFitsThePictureOrTakesTheStandardOne) {
  makeProfile("ann", key_);
  const std::string bigPng = (dir_.path() / "big.png").string();
  Data::Testing::writeBytes(bigPng, Data::Testing::makePng(300, 200));
  std::filesystem::create_directories(dir_.path() / "pics");
  Data::Testing::writeBytes((dir_.path() / "pics" / "photo.jpg").string(),
                            Data::Testing::makeJpeg(640, 480));
  Data::Testing::writeBytes((dir_.path() / "broken.png").string(), "no picture at all");

  // The local name hides the fixture's form() method, hence the this-> here and in the loop over
  // missing fields.
  const std::string form = this->form(
      {{"imagepath", ""}, {"type", "1"}, {"desc", "d"}, {"name", "Team"}});
  // The profile exists but is not logged in, and that alone is enough for a refusal even with an
  // owner's role and the interface as source.
  EXPECT_EQ(call(queried("addnewgroup", form)).body,
            envelope("Profile Unavailable", 0, "No Profile Available for Operation"));
  login("ann", key_);
  EXPECT_EQ(call(queried("addnewgroup", form, kGuest)).body,
            envelope("AuthenticationFailed", 0, "Bad Role"));
  EXPECT_EQ(call(queried("addnewgroup", form, kOwner, kNetwork)).body,
            envelope("AuthenticationFailed", 0, "Bad Source"));

  // A PNG is fitted into 86 x 86 and kept as a PNG.
  auto png = storedGroup(addGroup("<b>Team</b>", bigPng, "Our <i>team</i>"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->getGroupName(), "Team");
  EXPECT_EQ(png->getDescription(), "Our team");
  EXPECT_EQ(png->getGroupType(), Data::Group::GROUP_TYPE_SHARED);
  std::shared_ptr<Data::RawData> pngBytes = png->getImage();
  ASSERT_TRUE(pngBytes);
  EXPECT_EQ(bytesOf(pngBytes).substr(0, 4), "\x89PNG");
  Data::Image fitted(Data::IMAGE_TYPE_PNG, pngBytes);
  // The longer side sets the scale: 300 becomes 86, and 200 * 86 / 300 = 57.3 becomes 57, which
  // keeps the proportions.
  EXPECT_EQ(fitted.getImageWidth(), 86);
  EXPECT_EQ(fitted.getImageHeight(), 57);

  // A JPEG, given in the Windows form, stays JPEG bytes through the fast scaler.
  auto jpeg = storedGroup(addGroup("Family", "pics\\photo.jpg"));
  ASSERT_TRUE(jpeg);
  const Data::Testing::JpegFacts facts = Data::Testing::readJpeg(bytesOf(jpeg->getImage()));
  EXPECT_TRUE(facts.ok);
  // Only a range is checked, since the scaler need not hit 86 exactly: neither side may exceed the
  // limit, and the width must reach at least half of it.
  EXPECT_LE(facts.width, 86);
  EXPECT_LE(facts.height, 86);
  EXPECT_GE(facts.width, 43);

  // A missing file, no path, or a file that is no picture: the standard picture.
  {
    hx::testing::LogCapture log("UserManager");
    // This file exists, so it gets past the existence check and fails in the picture reader. That
    // is the path that writes a trace line, unlike the missing file and the empty path below.
    auto broken = storedGroup(addGroup("Broken", (dir_.path() / "broken.png").string()));
    ASSERT_TRUE(broken);
    EXPECT_EQ(bytesOf(broken->getImage()), groupPicture_);
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      return line.rfind("Exception ", 0) == 0;
    }));
  }
  for (const std::string& path : {std::string("C:\\nowhere\\x.png"), std::string()}) {
    SCOPED_TRACE(path);
    // The path length makes the names distinct, "Standard 16" and "Standard 0"; with equal names
    // the second group would be refused as a duplicate.
    auto standard = storedGroup(addGroup("Standard " + std::to_string(path.size()), path));
    ASSERT_TRUE(standard);
    EXPECT_EQ(bytesOf(standard->getImage()), groupPicture_);
  }

  // The names compare without regard to case; the new group's id is the answer's message.
  EXPECT_EQ(addGroup("FAMILY", "").body,
            envelope("addnewgroup", 0,
                     "Group is not created because a Group already exists with the same name."));
  // Each row leaves out one of the four fields, in the order imagepath, type, desc, name. An empty
  // imagepath counts as present, so it is not what makes the other rows fail.
  const std::vector<std::pair<std::string, std::string>> missing[] = {
      {{"type", "1"}, {"desc", "d"}, {"name", "Solo"}},
      {{"imagepath", ""}, {"desc", "d"}, {"name", "Solo"}},
      {{"imagepath", ""}, {"type", "1"}, {"name", "Solo"}},
      {{"imagepath", ""}, {"type", "1"}, {"desc", "d"}},
  };
  for (const auto& fields : missing) {
    EXPECT_EQ(call(queried("addnewgroup", this->form(fields))).body,
              envelope("addnewgroup", 0, ""));
  }
  std::vector<std::shared_ptr<Data::Group>> groups;
  um_->getGroupManager()->groupCollectionGet(groups);
  // Team, Family, Broken, "Standard 16" and "Standard 0". The refused "FAMILY" and the four
  // incomplete forms must have left nothing behind.
  EXPECT_EQ(groups.size(), 5u);

  std::vector<std::shared_ptr<Data::Activity>> activities;
  um_->getActivityManager()->activityCollectionGet(activities);
  // Counts exact matches of message, level and source together, so a duplicate activity or one
  // filed under another source fails the test too.
  const auto created = [&](const std::string& text) {
    return std::count_if(activities.begin(), activities.end(), [&](const auto& a) {
      return a->getMessage() == text && a->getLevel() == Data::Activity::LEVEL_INFO &&
             a->getSource() == Data::Activity::SOURCE_GROUP;
    });
  };
  EXPECT_EQ(created("<b>Team</b> group created"), 1);
  EXPECT_EQ(created("Family group created"), 1);
  // The refused duplicate returned before the activity was written.
  EXPECT_EQ(created("FAMILY group created"), 0);
}

TEST_F(UserManagerGroupTest, ChangeLanguageByCodeOrName) {
  const std::string ok = "<changelanguageok></changelanguageok>";
  const std::string fail = "<changelanguagefail></changelanguagefail>";
  struct Case {
    std::string code;
    std::string language;
  };
  // The last four rows are codes the table does not know: two differ from a known code only in
  // case, one is foreign to it and one is empty. They expect success with an empty language, not a
  // failure.
  const std::vector<Case> codes = {
      {"en", "english"},
      {"nl", "dutch"},
      {"fr", "french"},
      {"de", "german"},
      {"it", "italian"},
      {"es", "spanish"},
      {"el", "greek"},
      {"pl", "polski"},
      {"lv", "latvian"},
      {"bg", "bulgarian"},
      {"zh_CN", "chinese-simplified"},
      {"zh_TW", "chinese-traditional"},
      {"ru", "russian"},
      {"pt", "portuguese"},
      {"DE", ""},
      {"zh_cn", ""},
      {"xx", ""},
      {"", ""},
  };
  // Usable before log-in, by anyone the interface sends.
  for (const Case& c : codes) {
    SCOPED_TRACE(c.code);
    // Role 0 and no log-in: the handler looks only at the source of the request.
    EXPECT_EQ(call(queried("changelanguage", "code=" + c.code, 0)).body, ok);
    // The archives hold only english, german and dutch, yet "french" and the others are reported
    // back, so setting a language does not depend on having a set for it.
    EXPECT_EQ(Nelvor::PoManager()->getLanguage(), c.language);
    EXPECT_EQ(storedLanguage(), c.language);
  }

  // "lang" wins over "code"; it is cleaned of markup, and nothing left means no change.
  EXPECT_EQ(call(queried("changelanguage", "lang=dutch&code=de", 0)).body, ok);
  EXPECT_EQ(Nelvor::PoManager()->getLanguage(), "dutch");
  EXPECT_EQ(call(queried("changelanguage", form({{"lang", "<b>german</b>"}}), 0)).body, ok);
  EXPECT_EQ(Nelvor::PoManager()->getLanguage(), "german");
  EXPECT_EQ(storedLanguage(), "german");
  // One value is empty from the start, the other becomes empty once its markup is removed. Both
  // must leave german in place, in the manager and in the configuration.
  for (const std::string& query : {std::string("lang="), form({{"lang", "<i></i>"}})}) {
    EXPECT_EQ(call(queried("changelanguage", query, 0)).body, fail);
    EXPECT_EQ(Nelvor::PoManager()->getLanguage(), "german");
    EXPECT_EQ(storedLanguage(), "german");
  }
  // Neither field: the empty language.
  EXPECT_EQ(call(queried("changelanguage", "", 0)).body, ok);
  EXPECT_EQ(storedLanguage(), "");

  // Captures the root logger, as the refusal is not expected under the "UserManager" name. The log
  // line carries the fully qualified handler name.
  hx::testing::LogCapture root("");
  EXPECT_EQ(call(queried("changelanguage", "code=de", 0, kNetwork)).body,
            envelope("AuthenticationFailed", 0, "Bad Source"));
  EXPECT_TRUE(root.Contains("Authentication Error: Nelvor::System::UserManager::onChangeLanguage"));
  // The language was already empty from the step before. Had the refused request been carried out,
  // it would now be german.
  EXPECT_EQ(Nelvor::PoManager()->getLanguage(), "");
}

TEST_F(UserManagerGroupTest, LanguageListAndTranslationsFollowTheLanguage) {
  // Sends a new request at each use, so the same lambda shows the list before and after a change
  // of language.
  const auto list = [&] { return call(queried("getlanguagelist", "", 0)).body; };
  const auto language = [](const std::string& name, bool current) {
    return "<language><name>" + name + "</name><current>" + (current ? "1" : "0") +
           "</current></language>";
  };
  // The list is expected in alphabetical order, although the archive was written as english,
  // german, dutch.
  EXPECT_EQ(list(), "<languages>" + language("dutch", false) + language("english", true) +
                        language("german", false) + "</languages>");
  EXPECT_EQ(call(queried("getuitranslations", "", 0)).body,
            "<translations>" + translation("Welcome", "Welcome") + "</translations>");

  ASSERT_EQ(call(queried("changelanguage", "code=de", 0)).body,
            "<changelanguageok></changelanguageok>");
  EXPECT_EQ(list(), "<languages>" + language("dutch", false) + language("english", false) +
                        language("german", true) + "</languages>");
  const std::string core = call(queried("getuitranslations", "", 0)).body;
  // The german core set has two entries. Searching for each one leaves their order open, whereas
  // sets with a single entry are compared whole.
  EXPECT_NE(core.find(translation("Welcome", "Willkommen")), std::string::npos) << core;
  EXPECT_NE(core.find(translation("Bad Source", "Falsche Quelle")), std::string::npos) << core;
  EXPECT_EQ(call(queried("getuitranslations", "tag=photos", 0)).body,
            "<translations>" + translation("Album", "Fotoalbum") + "</translations>");
  // An unregistered tag gives an empty set, not an error.
  EXPECT_EQ(call(queried("getuitranslations", "tag=nothing", 0)).body,
            "<translations></translations>");
  // Refusals speak the new language too.
  EXPECT_EQ(call(queried("getlanguagelist", "", 0, kNetwork)).body,
            envelope("AuthenticationFailed", 0, "Falsche Quelle"));
  EXPECT_EQ(call(queried("getuitranslations", "", 0, kNetwork)).body,
            envelope("AuthenticationFailed", 0, "Falsche Quelle"));

  // A language the archive lacks: none is current, and no set is loaded.
  ASSERT_EQ(call(queried("changelanguage", "code=xx", 0)).body,
            "<changelanguageok></changelanguageok>");
  EXPECT_EQ(list(), "<languages>" + language("dutch", false) + language("english", false) +
                        language("german", false) + "</languages>");
  EXPECT_EQ(call(queried("getuitranslations", "", 0)).body, "<translations></translations>");
}

TEST_F(UserManagerGroupTest, LegalTextsFromTheResourcesArchive) {
  makeProfile("ann", key_);
  // Asked from the same helper by file name, so the test does not fix a particular type. It serves
  // for all four texts because they share the .txt ending.
  const std::string type = Util::HTTP::getHTTPContentType("tos.txt");
  const auto expectText = [&](const Answer& answer, const std::string& text) {
    EXPECT_EQ(answer.body, text);
    EXPECT_EQ(answer.field("Content-Type"), type);
    EXPECT_EQ(answer.from, "");
  };
  // The terms: for anyone the interface sends, before log-in too.
  expectText(call(request("gettos", "", kLocal, 0)), "Terms of service");
  expectText(call(request("gettos", "", kLocal, kGuest)), "Terms of service");
  EXPECT_EQ(body(request("gettos", "", kLocal, kOwner, kNetwork)),
            envelope("AuthenticationFailed", 0, "Bad Source"));

  struct Case {
    std::string operation;
    std::string text;
  };
  const std::vector<Case> owners = {{"getack", "Acknowledgements"},
                                    {"getprivacy", "Privacy"},
                                    {"getcontributions", "Contributions"}};
  // Same default request as in the loop after log-in, so the missing log-in is the only reason for
  // these refusals.
  for (const Case& c : owners) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(body(request(c.operation)),
              envelope("Profile Unavailable", 0, "No Profile Available for Operation"));
  }
  login("ann", key_);
  for (const Case& c : owners) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(body(request(c.operation, "", kLocal, kGuest)),
              envelope("AuthenticationFailed", 0, "Bad Role"));
    expectText(call(request(c.operation)), c.text);
  }

  // Earlier requests have already read the terms from this archive, so the error below also shows
  // that the text is read again for each request and not kept in memory.
  std::filesystem::remove(dir_.path() / "resources.zip");
  Answer missing = call(request("gettos", "", kLocal, 0));
  EXPECT_EQ(missing.body, "Error: Cannot find file...");
  // The error is sent as HTML, not under the type of the text file that was asked for.
  EXPECT_EQ(missing.field("Content-Type"), "text/html");
}

}  // namespace
}  // namespace Nelvor::System
