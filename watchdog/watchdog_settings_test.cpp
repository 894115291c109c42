/*
 * Checks how far readWatchdogSettings gets through an INI file and which fields stay at their
 * defaults. The rows of one table are written in turn to a temporary file, read back and compared
 * field by field. Some rows put good keys after a bad one, so the result shows where the reading
 * stopped.
 */
#include "watchdog/watchdog_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "connector/ssl_setup.h"

namespace Harbex {
namespace {

class WatchdogSettingsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // The stream is a temporary that ends with this statement, so the text is flushed and the file
    // closed before the path is handed out.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    return path_.string();
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // The process id keeps test processes that run side by side from sharing the file.
  std::filesystem::path path_ = std::filesystem::path(::testing::TempDir()) /
                                ("hxwatchdog_" + std::to_string(::getpid()) + ".ini");
};

TEST_F(WatchdogSettingsTest, KeysAreReadInOrderUntilOneCannotBe) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    int frequency;
    const char* serverUrl;
    const char* ooServiceName;
    const char* passphrase;
  };
  // 99999999999 is above 2147483647, the largest 32-bit int, so it cannot be read any more than
  // "soon" can.
  const Case cases[] = {
      {"no file", nullptr, 60, "http://127.0.0.1", "", kDefaultClientKeyPassphrase},
      {"every key",
       "[settings]\nfrequency = 5\nserverurl = https://h\nooservicename = oo\n"
       "clientkeypassphrase = p\n",
       5, "https://h", "oo", "p"},
      {"negative frequency", "[settings]\nfrequency=-3\n", -3, "http://127.0.0.1", "",
       kDefaultClientKeyPassphrase},
      // A frequency that is no number ends the reading: the URL keeps its default.
      {"frequency no number", "[settings]\nfrequency = soon\nserverurl = https://h\n", 60,
       "http://127.0.0.1", "", kDefaultClientKeyPassphrase},
      {"frequency beyond int", "[settings]\nfrequency = 99999999999\nserverurl = https://h\n", 60,
       "http://127.0.0.1", "", kDefaultClientKeyPassphrase},
      // A value that refers to itself cannot be expanded: the keys before it stay read.
      {"self reference",
       "[settings]\nfrequency = 7\nserverurl = https://h\nooservicename = "
       "${settings.ooservicename}\n"
       "clientkeypassphrase = p\n",
       7, "https://h", "", kDefaultClientKeyPassphrase},
      {"other section", "[misc]\nfrequency = 5\n", 60, "http://127.0.0.1", "",
       kDefaultClientKeyPassphrase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the row before, so that a row without text meets a missing file; removing
    // a file that is not there is no error.
    std::filesystem::remove(path_);
    const std::string path = c.text ? Write(c.text) : path_.string();
    const WatchdogSettings s = readWatchdogSettings(path);
    EXPECT_EQ(s.frequency, c.frequency);
    EXPECT_EQ(s.serverUrl, c.serverUrl);
    EXPECT_EQ(s.ooServiceName, c.ooServiceName);
    EXPECT_EQ(s.clientKeyPassphrase, c.passphrase);
    // No row sets basedir, so its default is expected throughout.
    EXPECT_EQ(s.baseDirectory, "c:\\xampp");
  }
}

}  // namespace
}  // namespace Harbex
