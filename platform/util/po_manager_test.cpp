/*
 * Checks the translation reader `PoLoader` on texts in memory, then `PoManager` on small zip
 * archives written into a temporary folder. The loader tests fix what its cutting by position
 * yields, odd results included, and what its XML form looks like. The manager tests follow a
 * look-up from the added archives through the current language to the translation, or back to the
 * key itself. The last one works on the process's shared instance and has to undo its changes.
 */
#include "platform/util/po_manager.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <map>
#include <sstream>
#include <thread>

#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/util/po_loader.h"
#include "platform/util/readable_text.h"
#include "platform/wxsqlite3/testing/temp_dir.h"

namespace Nelvor::Util {
namespace {

// Runs one text through a fresh loader, so no test sees entries of another; `parse` reports true
// for malformed text too, hence the checks here hold for every caller.
PoLoader parsed(const std::string& text) {
  PoLoader loader("set");
  std::istringstream in(text);
  EXPECT_TRUE(loader.parse(in));
  EXPECT_TRUE(loader.isLoaded());
  return loader;
}

TEST(PoLoaderTest, EntriesOneLineAndMultiLine) {
  const PoLoader loader = parsed(
      "# comment\n"
      "msgid \"\"\n"
      "msgstr \"\"\n"
      "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
      "\"Language: de\\n\"\n"
      "\n"
      "msgid \"Hello\"\n"
      "msgstr \"Hallo\"\n"
      "\n"
      "msgid \"\"\n"
      "\"Long \"\n"
      "# skipped inside the key\n"
      "\"key\"\n"
      "msgstr \"\"\n"
      "\"Langer \"\n"
      "\"Schluessel\"\n"
      "\n"
      "msgid \"Untranslated\"\n"
      "msgstr \"\"\n"
      "\n"
      "msgid \"Hello\"\n"
      "msgstr \"Second definition\"\n"
      "msgid \"Escaped \\\"q\\\"\"\n"
      "msgstr \"Mit \\\"q\\\"\"\n");
  EXPECT_EQ(loader.getTranslation("Hello"), "Hallo");  // the first definition stays
  // The "#" line between the key's quoted pieces is dropped because only lines starting with a
  // quote are joined.
  EXPECT_EQ(loader.getTranslation("Long key"), "Langer Schluessel");
  // An empty multi-line translation followed by an empty line maps the key to itself.
  EXPECT_EQ(loader.getTranslation("Untranslated"), "Untranslated");
  // The backslashes stay in both key and value, so a look-up must pass them as they stand in the
  // file.
  EXPECT_EQ(loader.getTranslation("Escaped \\\"q\\\""), "Mit \\\"q\\\"");  // taken literally
  // The header's key is empty, and an entry with an empty key is not stored or counted, though its
  // lines are read up to the empty line.
  EXPECT_EQ(loader.getTranslation(""), "");  // the header adds nothing
  EXPECT_EQ(loader.getTranslation("missing"), "");
  // Four keys are stored: "Hello", "Long key", "Untranslated" and the escaped one; the second
  // "Hello" raises only the count, to 5.
  EXPECT_EQ(loader.size(), 4u);
  EXPECT_EQ(loader.getCount(), 5u);  // duplicates counted
}

TEST(PoLoaderTest, QuirksOfThePositionalReader) {
  // A multi-line translation runs to the next empty line and swallows a following entry.
  PoLoader swallowed = parsed(
      "msgid \"A\"\nmsgstr \"\"\n\"x\"\nmsgid \"B\"\nmsgstr \"y\"\n\nmsgid \"C\"\nmsgstr \"z\"\n");
  // Each swallowed line loses its first and last character: "x" in quotes gives x, the msgid line
  // gives sgid "B, and the msgstr line gives sgstr "y. The empty line then ends the value, so "C"
  // is read normally.
  EXPECT_EQ(swallowed.getTranslation("A"), "xsgid \"Bsgstr \"y");
  EXPECT_EQ(swallowed.getTranslation("B"), "");
  EXPECT_EQ(swallowed.getTranslation("C"), "z");

  // A one-line key continued on quoted lines keeps only its first line and maps to itself.
  PoLoader continued = parsed("msgid \"first\"\n\"more\"\nmsgstr \"t\"\n");
  // The line after the key is not a msgstr line, so the value stays empty and the key takes its
  // place. The msgstr line that follows then has no key and is passed over.
  EXPECT_EQ(continued.getTranslation("first"), "first");
  EXPECT_EQ(continued.getTranslation("firstmore"), "");
  EXPECT_EQ(continued.size(), 1u);

  // Carriage-return line ends leave a double quote at the end of keys.
  PoLoader crlf = parsed("msgid \"Hello\"\r\nmsgstr \"Hallo\"\r\n");
  // Only the line feed ends a line, so the last character cut off is the carriage return and the
  // closing quote remains.
  EXPECT_EQ(crlf.getTranslation("Hello\""), "Hallo\"");

  // Bare keywords and short lines load without failing.
  PoLoader bare = parsed("msgid\nmsgstr\nmsgid \"\nmsgstr \"\"\n\nmsgidX\n");
  // Each of these lines yields an empty key, and nothing is stored without one.
  EXPECT_EQ(bare.size(), 0u);

  // An unfinished multi-line key at the end of the text is dropped.
  PoLoader unfinished = parsed("msgid \"ok\"\nmsgstr \"fine\"\nmsgid \"\"\n\"never ends\"\n");
  EXPECT_EQ(unfinished.getTranslation("ok"), "fine");
  // The stream ends while the key is still being collected, and `parse` returns before the storing
  // step.
  EXPECT_EQ(unfinished.size(), 1u);

  // The last line needs no line feed.
  EXPECT_EQ(parsed("msgid \"k\"\nmsgstr \"v\"").getTranslation("k"), "v");
}

TEST(PoLoaderTest, OverlongLineEndsTheReading) {
  const std::string longKey(1200, 'k');
  PoLoader loader = parsed("msgid \"a\"\nmsgstr \"b\"\nmsgid \"" + longKey +
                           "\"\nmsgstr \"c\"\nmsgid \"d\"\nmsgstr \"e\"\n");
  // The long key line has 1208 characters against a limit of 999. `getline` then sets the stream's
  // fail state, which ends the loop: what came before stays, and "d" is never reached.
  EXPECT_EQ(loader.getTranslation("a"), "b");
  EXPECT_EQ(loader.getTranslation("d"), "");
}

TEST(PoLoaderTest, TableAsXml) {
  EXPECT_EQ(PoLoader("n").getTranslationXML(), "<translations></translations>");
  PoLoader one = parsed("msgid \"<Key & co>\"\nmsgstr \"Wert\"\n");
  EXPECT_EQ(one.getTranslationXML(),
            "<translations><translation><key><![CDATA[<Key & co>]]></key><value><![CDATA[Wert]]>"
            "</value></translation></translations>");
  // A "]]>" inside a text does not end its section early.
  PoLoader tricky = parsed("msgid \"a]]>b\"\nmsgstr \"]]>\"\n");
  TiXmlDocument doc;
  // Parsing the result back proves more than comparing text: the sections must be well formed and
  // also give the original characters.
  doc.Parse(tricky.getTranslationXML().c_str());
  ASSERT_FALSE(doc.Error()) << tricky.getTranslationXML();
  const TiXmlElement* translation = doc.RootElement()->FirstChildElement("translation");
  ASSERT_NE(translation, nullptr);
  // Joins all child nodes, because a text holding "]]>" arrives as two sections: "a]]>b" is
  // written as "a]]" and ">b".
  auto text = [](const TiXmlElement* e) {
    std::string all;
    for (const TiXmlNode* n = e->FirstChild(); n; n = n->NextSibling()) all += n->Value();
    return all;
  };
  EXPECT_EQ(text(translation->FirstChildElement("key")), "a]]>b");
  EXPECT_EQ(text(translation->FirstChildElement("value")), "]]>");
}

// Each test gets an empty manager and its own folder. `dir_` is declared first and so destroyed
// last, after the manager that was given paths in it.
class PoManagerTest : public ::testing::Test {
 protected:
  // The returned path is more than a location: the manager knows a set by it when adding twice,
  // removing and ordering.
  std::string archive(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string path = dir_.File(name);
    hx::testing::writeZip(path, files);
    return path;
  }
  // Writes entries in key order, each closed by an empty line, which an empty value needs in order
  // to end. Nothing is escaped, so keys and values must be free of quotes and line feeds.
  static std::string po(const std::map<std::string, std::string>& entries) {
    std::string text;
    for (const auto& [key, value] : entries) {
      text += "msgid \"" + key + "\"\nmsgstr \"" + value + "\"\n\n";
    }
    return text;
  }

  hx::testing::TempDir dir_;
  PoManager manager_;
};

TEST_F(PoManagerTest, MasterSetGivesLanguagesAndTranslations) {
  const std::string core =
      archive("core.zip", {{"english.po", po({{"Save", "Save"}, {"Only english", "Only english"}})},
                           {"german.po", po({{"Save", "Speichern"}})},
                           {"sub/french.po", ""},
                           {"README", "x"},
                           {"a.b.c", "x"}});
  EXPECT_EQ(manager_.getTranslation("Save"), "Save");  // nothing loaded: the key itself
  EXPECT_TRUE(manager_.addMasterPoVfs(core, "core"));
  // A language is an entry's name less its last extension: "a.b.c" gives "a.b", "README" stays
  // whole and the folder in "sub/french" is kept. The content is not judged, as "x" is no
  // translation text.
  EXPECT_EQ(manager_.getTranslationLanguageList(),
            (std::set<std::string>{"english", "german", "sub/french", "README", "a.b"}));
  EXPECT_EQ(manager_.getLanguage(), "english");
  EXPECT_EQ(manager_.getTranslation("Only english"), "Only english");
  EXPECT_TRUE(manager_.setLanguage("german"));
  EXPECT_EQ(manager_.getTranslation("Save"), "Speichern");
  EXPECT_EQ(manager_.getTranslation("Only english"), "Only english");  // falls back to the key
  EXPECT_EQ(manager_.getTranslation("unknown"), "unknown");
  // The set is asked for by its name, not its path, and answers with the table of the current
  // language only, here the single german entry.
  EXPECT_EQ(manager_.getTranslationXML("core"),
            "<translations><translation><key><![CDATA[Save]]></key><value><![CDATA[Speichern]]>"
            "</value></translation></translations>");
  EXPECT_EQ(manager_.getTranslationXML("other"), "<translations></translations>");

  // A second master is refused without reading anything.
  EXPECT_FALSE(manager_.addMasterPoVfs(dir_.File("missing.zip"), "core2"));
  EXPECT_FALSE(manager_.addPoVfs(core, "again"));  // the path is there already
}

TEST_F(PoManagerTest, MasterArchiveThatCannotBeReadIsLogged) {
  hx::testing::LogCapture log("PoManager");
  EXPECT_FALSE(manager_.addMasterPoVfs(dir_.File("missing.zip"), "core"));
  // A master that cannot be read is logged, whereas `addPoVfs` keeps silent about a missing
  // archive.
  EXPECT_TRUE(log.Contains("Nelvor::Util::PoManager::addMasterPoVfsException "));
  EXPECT_TRUE(manager_.getTranslationLanguageList().empty());
  // The master can still be added afterwards.
  EXPECT_TRUE(
      manager_.addMasterPoVfs(archive("core.zip", {{"english.po", po({{"k", "v"}})}}), "core"));
  EXPECT_EQ(manager_.getTranslation("k"), "v");
}

TEST_F(PoManagerTest, SetsAnswerInPathOrderWhateverTheOrderAdded) {
  const std::string later =
      archive("b.zip", {{"english.po", po({{"k", "from b"}, {"only b", "B"}})}});
  const std::string earlier = archive("a.zip", {{"english.po", po({{"k", "from a"}})}});
  hx::testing::LogCapture log("PoManager");
  EXPECT_TRUE(manager_.addPoVfs(later, "b"));
  EXPECT_TRUE(log.Contains("Loaded Po File english.po with 2 strings successfully!"));
  EXPECT_TRUE(manager_.addPoVfs(earlier, "a"));
  // "a.zip" sorts before "b.zip" in the same folder, so its "k" wins although it was added second;
  // "only b" is still found in the later set.
  EXPECT_EQ(manager_.getTranslation("k"), "from a");
  EXPECT_EQ(manager_.getTranslation("only b"), "B");
  EXPECT_TRUE(manager_.removePoVfs(earlier));
  EXPECT_FALSE(manager_.removePoVfs(earlier));
  EXPECT_EQ(manager_.getTranslation("k"), "from b");
}

TEST_F(PoManagerTest, SetsWithoutTheLanguageStaySilentUntilItComes) {
  const std::string plugin = archive("plugin.zip", {{"german.po", po({{"k", "plugin k"}})}});
  const std::string core = archive("core.zip", {{"english.po", po({{"k", "core k"}})}});
  hx::testing::LogCapture log("PoManager");
  // False means that no table was loaded for the current language; the set itself stays
  // registered, as the switch to german below shows.
  EXPECT_FALSE(manager_.addPoVfs(plugin, "plugin"));  // added, but no english.po
  EXPECT_FALSE(manager_.addPoVfs(dir_.File("gone.zip"), "gone"));
  EXPECT_TRUE(log.Lines().empty());  // a missing archive or file is silent
  EXPECT_TRUE(manager_.addPoVfs(core, "core"));
  EXPECT_EQ(manager_.getTranslation("k"), "core k");
  EXPECT_EQ(manager_.getTranslationXML("plugin"), "<translations></translations>");
  manager_.setLanguage("german");
  EXPECT_EQ(manager_.getTranslation("k"), "plugin k");
  EXPECT_NE(manager_.getTranslationXML("plugin"), "<translations></translations>");
  manager_.setLanguage("french");
  // No set has a french file, so the look-up ends at the key and keeps nothing of the german
  // table.
  EXPECT_EQ(manager_.getTranslation("k"), "k");
}

TEST_F(PoManagerTest, LookUpsOverlapLanguageChanges) {
  const std::string core = archive("core.zip", {{"english.po", po({{"k", "english k"}})},
                                                {"german.po", po({{"k", "german k"}})}});
  ASSERT_TRUE(manager_.addMasterPoVfs(core, "core"));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string t = manager_.getTranslation("k");
      // A look-up falling into a gap between two tables would return the key "k", which counts as
      // wrong. English is loaded before the thread starts, so even the first look-up must find a
      // translation.
      if (t != "english k" && t != "german k") ++wrong;
    }
  });
  for (int i = 0; i < 50; ++i) manager_.setLanguage(i % 2 ? "english" : "german");
  // The thread uses these locals by reference; it has to be stopped and joined before `wrong` is
  // judged and the locals end.
  stop = true;
  reader.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(PoManagerTest, ReadableTimeSpansAreTranslated) {
  // `readableTimeSpan` takes no manager, so the set has to go into the process's own instance.
  PoManager& process = *Nelvor::PoManager();
  const std::string path = archive(
      "times.zip",
      {{"testlang.po", po({{" days ago", " Tage her"}, {"few seconds ago", "gerade eben"}})}});
  ASSERT_TRUE(process.addPoVfs(path, "times") == false);  // the process's language is english
  process.setLanguage("testlang");
  // The key " days ago" starts with a space because the number is put before it: "3" and " Tage
  // her".
  EXPECT_EQ(readableTimeSpan(Poco::Timespan(3, 0, 0, 0, 0)), "3 Tage her\n");
  // With two arguments `Timespan` counts seconds and microseconds, so this is 59 seconds; the
  // five-argument form starts with days.
  EXPECT_EQ(readableTimeSpan(Poco::Timespan(59, 0)), "gerade eben\n");
  // One and a half hours show as the full hour only, and in English, since the set has no entry
  // for hours.
  EXPECT_EQ(readableTimeSpan(Poco::Timespan(0, 1, 30, 0, 0)), "1 hour ago\n");
  // Other tests in this process share the instance, so both the language and the set are put back.
  process.setLanguage("english");
  process.removePoVfs(path);
  EXPECT_EQ(readableTimeSpan(Poco::Timespan(3, 0, 0, 0, 0)), "3 days ago\n");
}

}  // namespace
}  // namespace Nelvor::Util
