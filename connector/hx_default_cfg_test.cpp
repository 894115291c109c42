// The default client configuration from a temporary registry store and from property lists.
#include "connector/hx_default_cfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "os/testing/fake_registry_store.h"
#include "os/testing/fake_system_info.h"
#include "os/testing/temp_state_folder.h"

namespace Harbex {
namespace {

using hx::os::RegistryValue;
using hx::os::RegistryView;

// keyIn writes to the process's default registry store and load reads from it, because load leaves
// the registry pointer null. The fake system gives fixed answers, so expanded texts can be
// compared exactly.
class DefaultCfgRegistryTest : public ::testing::Test {
 protected:
  DefaultCfgRegistryTest() {
    system_.process_account_name = "alice";
    system_.special_folders[hx::os::kDocumentsFolder] = "/home/alice/Documents";
  }
  hx::os::RegistryKey keyIn(RegistryView view) {
    auto key = hx::os::DefaultRegistryStore().Create(kDefaultCfgKey, view);
    EXPECT_TRUE(key.has_value());
    return *key;
  }
  // Each call reads the registry afresh, and the result does not follow later writes. Tests
  // therefore write their values before calling it.
  HXDefaultCfg load() { return HXDefaultCfg({.system = &system_}); }

  hx::os::testing::TempStateFolder state_;  // a registry store of the test's own
  hx::os::testing::FakeSystemInfo system_;
};

TEST_F(DefaultCfgRegistryTest, KeyOnlyInThe32BitView) {
  hx::os::RegistryKey key = keyIn(RegistryView::k32);
  ASSERT_TRUE(key.WriteString("url", "https://files.example.com"));
  ASSERT_TRUE(key.WriteString("proxy", "proxy.example.com:3128"));
  HXDefaultCfg cfg = load();
  // The two entries already present show that getKeys appends. "proxy" comes before "url" although
  // it was written second, since the keys come out in sorted order.
  std::vector<std::string> keys = {"x", "y"};
  cfg.getKeys(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "proxy", "url"}));
  EXPECT_EQ(cfg.getValue("url"), "https://files.example.com");
  EXPECT_EQ(cfg.getValue("proxy"), "proxy.example.com:3128");
  EXPECT_EQ(cfg.getValue("absent"), "");
}

TEST_F(DefaultCfgRegistryTest, The64BitViewWinsAndNoKeyGivesNothing) {
  {
    // This load has to run before either view gets its key.
    HXDefaultCfg none = load();
    std::vector<std::string> keys;
    none.getKeys(keys);
    EXPECT_TRUE(keys.empty());
  }
  ASSERT_TRUE(keyIn(RegistryView::k32).WriteString("url", "from-32"));
  ASSERT_TRUE(keyIn(RegistryView::k64).WriteString("profile", "from-64"));
  HXDefaultCfg cfg = load();
  EXPECT_EQ(cfg.getValue("profile"), "from-64");
  // The 32-bit "url" exists but is not seen: once the 64-bit key opens, the other view is not
  // consulted for single values.
  EXPECT_EQ(cfg.getValue("url"), "");
}

TEST_F(DefaultCfgRegistryTest, Expansion) {
  ::setenv("HX_CFG_TEST_ROOT", "C:\\Windows", 1);
  hx::os::RegistryKey key = keyIn(RegistryView::k64);
  ASSERT_TRUE(key.Write("root", RegistryValue::ExpandString("%HX_CFG_TEST_ROOT%\\x")));
  ASSERT_TRUE(key.WriteString("docs", "${HOME}\\docs"));
  ASSERT_TRUE(key.WriteString("twice", "${USER}-${USER}"));
  ASSERT_TRUE(key.WriteString("both", "${HOME}/${USER}"));
  // The variable must still be set at this point, because loading resolves %HX_CFG_TEST_ROOT% and
  // stores the result. Unsetting it afterwards does not change the stored text.
  HXDefaultCfg cfg = load();
  ::unsetenv("HX_CFG_TEST_ROOT");
  // %NAME% is expanded while reading; ${...} only on request.
  EXPECT_EQ(cfg.getValue("root"), "C:\\Windows\\x");
  EXPECT_EQ(cfg.getValue("docs"), "${HOME}\\docs");
  EXPECT_EQ(cfg.getExpandedValue("docs"), "/home/alice/Documents\\docs");
  EXPECT_EQ(cfg.getExpandedValue("twice"), "alice-alice");
  // The text goes from "${HOME}/${USER}" to "${HOME}/alice", then to
  // "/home/alice/Documents/alice".
  EXPECT_EQ(cfg.getExpandedValue("both"), "/home/alice/Documents/alice");
  // Placeholder names are matched with their case, so the lower-case form passes through
  // unchanged.
  EXPECT_EQ(cfg.expandVariables("${user}"), "${user}");
  // A system that cannot tell the names expands them to nothing.
  system_.process_account_name = "";
  system_.special_folders.clear();
  // The same object gives a new result without reloading, because names are looked up at each
  // expansion. Both placeholders vanish and only the slash between them is left.
  EXPECT_EQ(cfg.getExpandedValue("both"), "/");
}

TEST(DefaultCfgTest, AReadFailureKeepsWhatWasReadBefore) {
  hx::os::testing::FakeRegistryStore store;
  auto key = store.Create(kDefaultCfgKey, RegistryView::k64);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->WriteString("a", "1"));
  // Reading "b" as text fails and ends the loop, so "c" is not reached although it could be read.
  ASSERT_TRUE(key->Write("b", RegistryValue::Dword(7)));  // not text
  ASSERT_TRUE(key->WriteString("c", "3"));
  hx::os::testing::FakeSystemInfo system;
  HXDefaultCfg cfg({.registry = &store, .system = &system});
  std::vector<std::string> keys;
  cfg.getKeys(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"a"}));
}

TEST(DefaultCfgTest, PropertyLists) {
  const std::string dir = ::testing::TempDir();
  // Each case pairs a document with the complete map it should give. Blanks around keys and values
  // are trimmed. In the second case "a" gets "x" from the array, and neither "y" nor the later "z"
  // replaces it. In the last one </dict> arrives while <string> is still open, so parsing stops
  // with "a" stored and "b" not yet complete.
  const struct {
    std::string name;
    std::string body;
    std::map<std::string, std::string> want;
  } kCases[] = {
      {"strings",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
       "<plist version=\"1.0\"><dict>\n"
       "  <key> url </key>\n  <string>  https://files.example.com </string>\n"
       "  <key>profile</key><string>alice</string>\n"
       "</dict></plist>\n",
       {{"url", "https://files.example.com"}, {"profile", "alice"}}},
      {"first value wins",
       "<plist><dict><key>a</key><array><string>x</string><string>y</string></array>"
       "<key>a</key><string>z</string></dict></plist>",
       {{"a", "x"}}},
      {"integers and booleans dropped",
       "<plist><dict><key>port</key><integer>8080</integer><key>on</key><true/>"
       "<key>name</key><string>n</string></dict></plist>",
       {{"name", "n"}}},
      {"string before any key", "<plist><dict><string>lost</string></dict></plist>", {}},
      {"broken after a pair",
       "<plist><dict><key>a</key><string>1</string><key>b</key><string>2</dict>",
       {{"a", "1"}}},
  };
  for (const auto& c : kCases) {
    // The distance from the start of the array gives each case its own file, from
    // defaultcfg-0.plist to defaultcfg-4.plist. It works only because `c` is a reference into the
    // array and not a copy.
    const std::string file = dir + "/defaultcfg-" + std::to_string(&c - kCases) + ".plist";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the configuration opens it.
    std::ofstream(file) << c.body;
    hx::os::testing::FakeSystemInfo system;
    HXDefaultCfg cfg({.sourceKind = 1, .system = &system, .plistFile = file});
    std::vector<std::string> keys;
    cfg.getKeys(keys);
    std::map<std::string, std::string> got;
    // Rebuilding the whole map makes an unexpected key fail the comparison as well as a missing
    // one.
    for (const auto& k : keys) got[k] = cfg.getValue(k);
    EXPECT_EQ(got, c.want) << c.name;
  }
  hx::os::testing::FakeSystemInfo system;
  // The path names a file that was not written, and construction still succeeds with no keys.
  HXDefaultCfg missing({.sourceKind = 1, .system = &system, .plistFile = dir + "/none.plist"});
  std::vector<std::string> keys;
  missing.getKeys(keys);
  EXPECT_TRUE(keys.empty());
}

}  // namespace
}  // namespace Harbex
