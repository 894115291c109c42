// The client's translation manager and archive file system over zip archives made here.
#include "connector/po_manager.h"

#include <Poco/DeflatingStream.h>
#include <Poco/Zip/Compress.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "connector/testing/log_capture.h"
#include "os/testing/fake_system_info.h"
#include "os/testing/platform.h"

namespace Harbex {
namespace {

using testing::LogCapture;

// Gzip's trailer is written by close(), so the result is read only after the stream has been
// closed and destroyed.
std::string gzip(const std::string& text) {
  std::ostringstream out;
  {
    Poco::DeflatingOutputStream deflate(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
    deflate << text;
    deflate.close();
  }
  return out.str();
}

// The true flag tells Compress that the output can seek, which holds for a local file. close()
// writes the central directory, without which the file would not be a readable zip.
void writeZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& members) {
  std::ofstream file(path, std::ios::binary);
  Poco::Zip::Compress zip(file, true);
  for (const auto& [name, content] : members) {
    std::istringstream in(content);
    zip.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX));
  }
  zip.close();
}

// Builds one .po entry. The blank line at the end lets entries be joined with +, and nothing is
// escaped, so key and value must hold no quotes or backslashes.
std::string po(const std::string& key, const std::string& value) {
  return "msgid \"" + key + "\"\nmsgstr \"" + value + "\"\n\n";
}

// The message of what `action` throws as a std::runtime_error.
template <class F>
std::string runtimeErrorOf(F action) {
  // Only std::runtime_error is caught; any other exception type leaves the helper and fails the
  // test. The marker text makes a missing exception show up in the comparison.
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Each test gets two fresh archives: a master with English and German, and an extra one with
// German only, so that adding it meets a missing English file.
class ClientTranslationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // archives.
    master_ = dir_ + "/master-" + std::to_string(::getpid()) + ".zip";
    extra_ = dir_ + "/extra-" + std::to_string(::getpid()) + ".zip";
    // The empty English text for "Open" exercises the fallback to the key. page.gz is compressed
    // before it goes into the zip, so readFileGZ has to undo the gzip layer on top of the zip's
    // own.
    writeZip(master_, {{"english.po", po("Save", "Save") + po("Open", "")},
                       {"german.po", po("Save", "Speichern") + po("Open", "Öffnen")},
                       {"notes/readme.txt", "not a language file"},
                       {"page.gz", gzip("<html>inflated twice</html>")}});
    writeZip(extra_, {{"german.po", po("Close", "Schließen")}});
  }
  void TearDown() override {
    std::remove(master_.c_str());
    std::remove(extra_.c_str());
  }
  std::string dir_ = ::testing::TempDir();
  std::string master_, extra_;
};

TEST_F(ClientTranslationsTest, VirtualFSFailsWithItsTexts) {
  VirtualFS vfs;
  std::stringstream out;
  std::uint32_t size = 0;
  LogCapture log;
  EXPECT_EQ(runtimeErrorOf([&] { vfs.readFile("english.po", out, size); }), "VFS Not Loaded");
  EXPECT_EQ(runtimeErrorOf([&] { vfs.readFileGZ("page.gz", out, size); }), "VFS Not Loaded");
  EXPECT_TRUE(
      log.contains("Harbex::VirtualFS::readFile: VFS is not loaded. Unable to read english.po",
                   Poco::Message::PRIO_ERROR));
  EXPECT_TRUE(
      log.contains("Harbex::VirtualFS::readFileGZ: VFS is not loaded. Unable to read "
                   "page.gz"));

  const std::string notZip = dir_ + "/not-a-zip.zip";
  std::ofstream(notZip) << "plain text, no archive";
  // A missing file, a file that is no zip and an empty path must all fail alike and leave no
  // archive name behind.
  for (const std::string& path : {dir_ + "/missing.zip", notZip, std::string()}) {
    EXPECT_EQ(runtimeErrorOf([&] { vfs.setArchive(path); }), "VFS Load Failed") << path;
    EXPECT_EQ(vfs.getArchive(), "") << path;
  }
  std::remove(notZip.c_str());

  vfs.setArchive(master_);
  EXPECT_EQ(runtimeErrorOf([&] { vfs.readFile("french.po", out, size); }), "VFS File Not Found");
  EXPECT_EQ(runtimeErrorOf([&] { vfs.readFileGZ("nope.gz", out, size); }), "VFS File Not Found");
  // The entry already in the list shows that members are appended, not substituted; the pattern
  // leaves out notes/readme.txt and page.gz.
  std::vector<std::string> names = {"kept"};
  vfs.getArchiveMembers(names, "*.po");
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "english.po", "german.po"}));
  // The same stream went through the failed reads above, so the exact match also shows that those
  // wrote nothing. The size is that of the inflated text.
  vfs.readFileGZ("page.gz", out, size);
  EXPECT_EQ(out.str(), "<html>inflated twice</html>");
  EXPECT_EQ(size, out.str().size());
}

TEST_F(ClientTranslationsTest, ManagerLoadsAndReportsFailedLoads) {
  hx::os::testing::FakeSystemInfo system;
  PoManager manager(&system);
  LogCapture log;
  EXPECT_TRUE(manager.addMasterPoVfs(master_, "core"));
  // The list comes from every member, not just .po files: the last extension is dropped and the
  // folder kept, so notes/readme.txt becomes notes/readme.
  EXPECT_EQ(manager.getTranslationLanguageList(),
            (std::set<std::string>{"english", "german", "notes/readme", "page"}));
  EXPECT_EQ(manager.getTranslation("Open"), "Open");
  // The extra set has no english file: it is added without a log line.
  EXPECT_FALSE(manager.addPoVfs(extra_, "extra"));
  EXPECT_FALSE(log.contains("Failed To load Po file"));
  EXPECT_FALSE(manager.addMasterPoVfs(extra_, "again"));

  EXPECT_TRUE(manager.setLanguage("german"));
  EXPECT_EQ(manager.getTranslation("Save"), "Speichern");
  EXPECT_EQ(manager.getTranslation("Close"), "Schließen");
  // The two strings are the master's "Save" and "Open". The extra set's german.po has one string,
  // so this line appears once.
  EXPECT_EQ(log.count("Loaded Po File german.po with 2 strings successfully!"), 1);
  // Only the named set is written out, so the master's strings do not appear here.
  EXPECT_EQ(manager.getTranslationXML("extra"),
            "<translations><translation><key><![CDATA[Close]]></key><value><![CDATA[Schließen]]>"
            "</value></translation></translations>");

  // A language no set has: every set is left without translations, each failure logged.
  log.clear();
  // The switch itself succeeds although no file is found. Two sets are registered, hence two log
  // lines, and the lookup returns the key again instead of the earlier "Speichern".
  EXPECT_TRUE(manager.setLanguage("klingon"));
  EXPECT_EQ(log.count("Failed To load Po file klingon.po"), 2);
  EXPECT_TRUE(log.contains("Failed To load Po file klingon.po", Poco::Message::PRIO_ERROR));
  EXPECT_EQ(manager.getTranslation("Save"), "Save");
  // True and then false shows that the archive was registered once, although it was passed to two
  // add calls.
  EXPECT_TRUE(manager.removePoVfs(extra_));
  EXPECT_FALSE(manager.removePoVfs(extra_));

  PoManager other(&system);
  log.clear();
  EXPECT_FALSE(other.addMasterPoVfs(dir_ + "/missing.zip", "core"));
  EXPECT_TRUE(log.contains("Harbex::PoManager::addMasterPoVfsException VFS Load Failed",
                           Poco::Message::PRIO_ERROR));
  EXPECT_TRUE(other.getTranslationLanguageList().empty());
}

TEST_F(ClientTranslationsTest, SelectLanguageFollowsTheLocale) {
  const struct {
    std::string locale, want;
  } kCases[] = {
      {"de-CH", "german"},
      {"de-DE", "german"},
      {"pt-BR", "english"},
      {"zh-SG", "chinese-simplified"},
      {"zh-CN", "chinese-simplified"},
      {"zh-TW", "chinese-traditional"},
      {"zh-HK", "chinese-traditional"},
      {"zh-MO", "english"},
      {"sr-Latn-RS", "english"},
      {"", "english"},
      {"fr", "english"},
      {"fr-CA", "french"},
      {" es - MX ", "spanish"},
      {"nl-BE", "dutch"},
      {"it-IT", "italian"},
      {"ko-KR", "korean"},
      {"en-GB", "english"},
  };
  for (const auto& c : kCases) {
    hx::os::testing::FakeSystemInfo system;
    system.locale_name = c.locale;
    PoManager manager(&system);
    LogCapture log;
    // No archive was added, so getLanguage() shows the chosen name whether or not a file for it
    // exists. "zh-MO" has two parts but zh is not in the table, so it ends as english.
    manager.selectLanguage("");
    EXPECT_EQ(manager.getLanguage(), c.want) << c.locale;
    EXPECT_TRUE(log.contains("Locale : " + c.locale, Poco::Message::PRIO_INFORMATION));
    EXPECT_TRUE(log.contains("Default Language : " + c.want, Poco::Message::PRIO_INFORMATION));
  }
  // A preferred language wins; the default is still logged.
  hx::os::testing::FakeSystemInfo system;
  system.locale_name = "de-DE";
  PoManager manager(&system);
  ASSERT_TRUE(manager.addMasterPoVfs(master_, "core"));
  LogCapture log;
  // The master has no french.po: the load fails and is logged, yet the language stays french.
  manager.selectLanguage("french");
  EXPECT_EQ(manager.getLanguage(), "french");
  EXPECT_TRUE(log.contains("Default Language : german"));
  EXPECT_TRUE(log.contains("Setting language to french", Poco::Message::PRIO_TRACE));
  EXPECT_TRUE(log.contains("Failed To load Po file french.po"));
  // The empty preference brings back the locale's default, and "Speichern" shows that german.po
  // was really loaded after the failed French one.
  manager.selectLanguage("");
  EXPECT_EQ(manager.getTranslation("Save"), "Speichern");
}

TEST_F(ClientTranslationsTest, LocaleOfTheSystem) {
#ifdef _WIN32
  GTEST_SKIP() << "the locale comes from the environment on Linux; on Windows from the user's "
                  "settings";
#endif
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // The value is copied because a later change of the environment may invalidate the pointer
    // from getenv. nullopt keeps an unset variable apart from an empty one.
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  // LC_ALL takes precedence over the other two variables. The name is expected back as "de-DE",
  // without the encoding and with a hyphen.
  hx::os::testing::SetEnv("LC_ALL", "de_DE.UTF-8");
  PoManager manager;
  LogCapture log;
  manager.selectLanguage("");
  // Restored as soon as the language is chosen, so that the German locale does not reach later
  // tests in this process.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    hx::os::testing::SetEnv(names[i], saved[i] ? saved[i]->c_str() : nullptr);
  }
  EXPECT_TRUE(log.contains("Locale : de-DE"));
  EXPECT_EQ(manager.getLanguage(), "german");
}

}  // namespace
}  // namespace Harbex
