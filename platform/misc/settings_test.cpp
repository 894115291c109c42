#include "platform/misc/settings.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "platform/data/exceptions.h"
#include "platform/misc/temp_dir_test_util.h"

namespace Nelvor::Misc {
namespace {

using Nelvor::testing::entry;
using Nelvor::testing::rowDocument;
using Nelvor::testing::ScratchDir;

TEST(SettingsTest, DefaultsWithoutFiles) {
  ScratchDir dir("settings_defaults");
  std::filesystem::create_directories(dir.path() / "root");
  Settings settings;
  settings.getConfig()->init("root");
  settings.getConfigEx()->init("root", -1, -1);
  settings.getMisc()->init("root", "example.org");
  EXPECT_EQ(settings.getSetting("AppRoot").getString(), "root");
  EXPECT_EQ(settings.getSetting("PluginListURL").getString(), "");
  EXPECT_EQ(settings.getSetting("RelayServiceURL").getString(), Config::kDefaultRelayServiceURL);
  EXPECT_EQ(settings.getSetting("HttpPort").getInt(), 10001);
  int udp = settings.getSetting("UDPPort").getInt();
  EXPECT_GE(udp, 30000);
  EXPECT_LE(udp, 64999);
  EXPECT_EQ(settings.getSetting("KeepLog").getString(), "1 days");
  EXPECT_EQ(settings.getSetting("ErrorLogRoot").getString(), "root\\logs\\errorlogs");
  EXPECT_EQ(settings.getSetting("Domain").getString(), "example.org");
  EXPECT_THROW(settings.getSetting("NoSuchSetting"), SettingNotFound);
  // the row was written back and a second init keeps the chosen UDP port
  ConfigEx again;
  again.init("root", -1, -1);
  EXPECT_EQ(again.getValue("UDPPort").getInt(), udp);
}

TEST(SettingsTest, SourcesAndOverrides) {
  ScratchDir dir("settings_sources");
  dir.write("localconfig.xml", rowDocument(entry("LogLevel", "string", "trace") + entry("AppRoot", "string", "local")));
  dir.write("config.xml", rowDocument(entry("RSSURL", "string", "http://rss")));
  dir.write("root/configex.xml", rowDocument(entry("HttpPort", "int", "0") + entry("LogLevel", "string", "warning") +
                                             entry("Custom", "int", "3")));
  Settings settings;
  settings.getConfig()->init("root");
  settings.getConfigEx()->init("root", -1, 8080);
  EXPECT_EQ(settings.getSetting("LogLevel").getString(), "trace");
  EXPECT_EQ(settings.getConfigEx()->getValue("LogLevel").getString(), "warning");
  EXPECT_EQ(settings.getSetting("AppRoot").getString(), "root");
  EXPECT_EQ(settings.getSetting("RSSURL").getString(), "http://rss");
  EXPECT_EQ(settings.getSetting("HttpPort").getInt(), 8080);
  EXPECT_EQ(settings.getSetting("Custom").getInt(), 3);

  settings.getConfigEx()->saveToConfig(40000, 8081);
  EXPECT_EQ(settings.getSetting("HttpPort").getInt(), 8080);
  int udp = 0, http = 0;
  settings.getConfigEx()->loadFromConfig(udp, http);
  EXPECT_EQ(udp, 40000);
  EXPECT_EQ(http, 8081);

  settings.getConfigEx()->setValue("MaxNetworkConnections", Data::VariantField(5));
  EXPECT_TRUE(settings.getConfigEx()->save());
  ConfigEx reread;
  reread.init("root", -1, -1);
  EXPECT_EQ(reread.getValue("MaxNetworkConnections").getInt(), 5);
}

// "double" and "int64" fields are read back, so an init keeps the settings after them; and a file
// that cannot be read is never overwritten with defaults.
TEST(SettingsTest, ConfigExKeepsTheFileIntact) {
  ScratchDir dir("settings_intact");
  dir.write("root/configex.xml", rowDocument(entry("Ratio", "double", "0.25") + entry("Big", "int64", "-5") +
                                             entry("WebAccess", "string", "local")));
  ConfigEx config;
  config.init("root", -1, -1);
  EXPECT_EQ(config.getValue("Ratio").getDouble(), 0.25);
  EXPECT_EQ(config.getValue("Big").getInt64(), -5);
  EXPECT_EQ(config.getValue("WebAccess").getString(), "local");

  std::string broken = rowDocument(entry("WebAccess", "string", "local") + entry("Odd", "float", "1"));
  dir.write("root/configex.xml", broken);
  ConfigEx second;
  second.init("root", -1, -1);
  EXPECT_EQ(dir.read("root/configex.xml"), broken);
  EXPECT_EQ(second.getValue("HttpPort").getInt(), 10001);
  EXPECT_THROW(second.saveToConfig(1, 2), Poco::FileException);
  EXPECT_EQ(dir.read("root/configex.xml"), broken);
}

// Ports written for the next start stay in the file through later saves of other settings, while
// the ports in effect stay in memory; the next init takes the written ports up.
TEST(SettingsTest, WrittenPortsSurviveLaterSaves) {
  ScratchDir dir("settings_written_ports");
  dir.write("root/configex.xml", rowDocument(entry("HttpPort", "int", "10001") +
                                             entry("UDPPort", "int", "41234")));
  ConfigEx config;
  config.init("root", -1, -1);
  // A save before any port was written keeps the ports in effect.
  config.setValue("RemoteAdmin", Data::VariantField(true));
  ASSERT_TRUE(config.save());
  int udp = -1, http = -1;
  config.loadFromConfig(udp, http);
  EXPECT_EQ(udp, 41234);
  EXPECT_EQ(http, 10001);

  config.saveToConfig(0, 8080);
  for (const char* setting : {"SSLAccess", "RemoteAdmin"}) {
    SCOPED_TRACE(setting);
    config.setValue(setting, Data::VariantField(false));
    ASSERT_TRUE(config.save());
    udp = http = -1;
    config.loadFromConfig(udp, http);
    EXPECT_EQ(udp, 0);
    EXPECT_EQ(http, 8080);
    EXPECT_EQ(config.getValue("HttpPort").getInt(), 10001);
    EXPECT_EQ(config.getValue("UDPPort").getInt(), 41234);
  }
  config.saveToConfig(0, 9090);
  ASSERT_TRUE(config.save());
  config.loadFromConfig(udp, http);
  EXPECT_EQ(http, 9090);

  // The next start: the written HTTP port is in effect, the UDP port 0 is drawn anew, and a save
  // writes what is in effect.
  ConfigEx next;
  next.init("root", -1, -1);
  EXPECT_EQ(next.getValue("HttpPort").getInt(), 9090);
  const int drawn = next.getValue("UDPPort").getInt();
  EXPECT_GE(drawn, 30000);
  EXPECT_FALSE(next.getValue("SSLAccess").getBool());
  ASSERT_TRUE(next.save());
  next.loadFromConfig(udp, http);
  EXPECT_EQ(udp, drawn);
  EXPECT_EQ(http, 9090);
}

// A file that cannot be written raises, and later saves do not carry ports that were never
// written.
TEST(SettingsTest, SaveToConfigRaisesWhenTheFileCannotBeWritten) {
  ScratchDir dir("settings_unwritable_ports");
  std::filesystem::create_directories(dir.path() / "root");
  ConfigEx config;
  config.init("root", -1, 10001);
  std::filesystem::remove_all(dir.path() / "root");
  EXPECT_THROW(config.saveToConfig(0, 8080), Poco::FileException);
  std::filesystem::create_directories(dir.path() / "root");
  ASSERT_TRUE(config.save());
  int udp = -1, http = -1;
  config.loadFromConfig(udp, http);
  EXPECT_EQ(http, 10001);
  EXPECT_NE(udp, 0);
}

// Readers and a writer at the same time: each read sees a whole value.
TEST(SettingsTest, ConcurrentReadersAndWriter) {
  ScratchDir dir("settings_threads");
  std::filesystem::create_directories(dir.path() / "root");
  Settings settings;
  settings.getConfigEx()->init("root", -1, -1);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      settings.getConfigEx()->setValue("HTTPProxyHost", Data::VariantField(std::string(i % 50 + 20, 'x')));
    }
    done = true;
  });
  while (!done) {
    std::string host = settings.getSetting("HTTPProxyHost").getString();
    ASSERT_TRUE(host.empty() || host.find_first_not_of('x') == std::string::npos);
  }
  writer.join();
}

}  // namespace
}  // namespace Nelvor::Misc
