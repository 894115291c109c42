// The library at an application root whose folders carry letters outside ASCII (Latin letters
// whose UTF-8 bytes lie in 0x80-0x9F, Greek and CJK): the start's log, error logs, profile
// pictures, thumbnails and previews, settings tables, checksums and plug-in archives all reach the
// files at their real names, and no folder with another spelling of a name appears beside them.
#include <Poco/Checksum.h>
#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "os/process_launcher.h"
#include "os/testing/fake_error_box.h"
#include "os/testing/fake_named_mutexes.h"
#include "pkg/compat/compat.h"
#include "platform/data/image.h"
#include "platform/data/message.h"
#include "platform/data/raw_data.h"
#include "platform/data/testing/pictures.h"
#include "platform/data/variant.h"
#include "platform/plugin/action_processor.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/testing/raw_zip.h"
#include "platform/private/app_runner.h"
#include "platform/system/picture_work.h"
#include "platform/util/checksums.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"

namespace Nelvor::Misc {
namespace {

namespace fs = std::filesystem;
using hx::compat::Utf8Path;
using hx::compat::Utf8String;

// The folders of the install, from the scratch folder down.
const std::vector<std::string> kInstallFolders = {"Prögramme", "Härbex-ÄÖÜß", "Ωmega-資料"};
constexpr char kRootVariable[] = "HX_TEST_RUNNER_APP_ROOT";

// The names in a folder as the system lists them (wide on Windows), sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(Utf8Path(folder), error)) {
    names.push_back(Utf8String(entry.path().filename()));
  }
  EXPECT_FALSE(error) << folder << ": " << error.message();
  std::sort(names.begin(), names.end());
  return names;
}

std::string readAll(const std::string& path) {
  std::ostringstream text;
  try {
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    text << in.rdbuf();
  } catch (const Poco::Exception& e) {
    ADD_FAILURE() << path << ": " << e.displayText();
  }
  return text.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  Poco::FileOutputStream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  out << bytes;
}

class AppRootPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path scratch = fs::temp_directory_path() /
                             ("hx-app-root-" + std::to_string(Poco::Process::id()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    scratch_ = Utf8String(scratch);
    std::error_code error;
    fs::remove_all(scratch, error);
    root_ = scratch_;
    for (const std::string& folder : kInstallFolders) root_ += sep() + folder;
    Poco::File(root_).createDirectories();
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(Utf8Path(scratch_), error);
  }
  static std::string sep() { return std::string(1, fs::path::preferred_separator); }
  std::string at(const std::string& relative) const { return root_ + sep() + relative; }

  // Every folder from the scratch folder down to the root holds the one folder below it.
  void expectOneSpellingOfEachFolder() const {
    std::string folder = scratch_;
    for (const std::string& name : kInstallFolders) {
      EXPECT_EQ(namesIn(folder), std::vector<std::string>{name}) << "in " << folder;
      folder += sep() + name;
    }
  }

  std::string scratch_;
  std::string root_;
};

// One start of the library at the root the variable names, as its host starts it (the log in a
// file); run by AppRootPathsTest.SecondStartWritesItsLog in a process of its own.
TEST(AppRootPathsChild, DISABLED_RunnerStart) {
  const std::string root = Poco::Environment::get(kRootVariable, "");
  ASSERT_FALSE(root.empty());
  hx::os::testing::FakeNamedMutexes mutexes;
  hx::os::testing::FakeErrorBox errors;
  {
    AppRunner runner(mutexes, errors);
    Data::VariantRow config;
    config["AppRoot"] = Data::VariantField(root);
    runner.init(false, config);
    runner.start();
    runner.waitForAppStart();
    runner.stop();
  }
  Poco::Logger::shutdown();
}

TEST_F(AppRootPathsTest, SecondStartWritesItsLog) {
  const std::string appRoot = at("AppRoot");
  const std::vector<std::string>& argv = ::testing::internal::GetArgvs();
  for (int start = 1; start <= 2; ++start) {
    hx::os::LaunchOptions options;
    options.program = argv.at(0);
    options.args = {"--gtest_also_run_disabled_tests",
                    "--gtest_filter=AppRootPathsChild.DISABLED_RunnerStart"};
    options.env = {{kRootVariable, appRoot}};
    options.capture_stdout = false;
    options.capture_stderr = false;
    auto child = hx::os::DefaultProcessLauncher().Launch(options);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE((*child)->Wait()) << "start " << start;
  }
  // Each start got as far as naming its root in the log, which the first start made.
  const std::string log = readAll(appRoot + sep() + "logs" + sep() + "nelvor.log");
  std::size_t starts = 0;
  for (std::size_t at = log.find("Using AppRoot : " + appRoot); at != std::string::npos;
       at = log.find("Using AppRoot : " + appRoot, at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << log;
  EXPECT_EQ(namesIn(appRoot + sep() + "logs"),
            (std::vector<std::string>{"errorlogs", "nelvor.log"}));
  expectOneSpellingOfEachFolder();
}

TEST_F(AppRootPathsTest, ErrorLogIsWrittenAndReadBack) {
  Poco::File(at("logs" + sep() + "errorlogs")).createDirectories();
  const std::string file = at("logs" + sep() + "errorlogs" + sep() + "Fehler-Ωμέγα-資料.log");
  const std::string text = "an error log\r\n";
  Data::RawData written(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
  ASSERT_TRUE(written.writeFile(file));
  EXPECT_EQ(namesIn(at("logs" + sep() + "errorlogs")),
            std::vector<std::string>{"Fehler-Ωμέγα-資料.log"});
  const Data::RawData read(file);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.getRawData()), read.getTotalBytes()),
            text);
  expectOneSpellingOfEachFolder();
}

TEST_F(AppRootPathsTest, ProfilePictureIsServed) {
  const std::string picture = Data::Testing::makeJpeg(40, 30);
  Poco::File(at("Bilder-Ü")).createDirectories();
  const std::string file = at("Bilder-Ü" + sep() + "José.jpg");
  writeAll(file, picture);
  auto message = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  Util::HTTP::loadFile(message, file);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(message->getRawData()), message->getRawDataLen()),
      picture);
  expectOneSpellingOfEachFolder();
}

TEST_F(AppRootPathsTest, ThumbnailsOfAPictureAndOfARawFileAndATurnedPicture) {
  const std::string picture = at("Foto-Ä.jpg");
  writeAll(picture, Data::Testing::makeJpeg(320, 240));
  {
    Data::Image image(picture);
    ASSERT_TRUE(image.resizeImage(64, 64));
    ASSERT_TRUE(image.saveToFile(at("Vorschau-資料.jpg")));
  }
  EXPECT_EQ(Data::Testing::readJpeg(readAll(at("Vorschau-資料.jpg"))).width, 64);

  const std::string raw = at("Kamera-Ω.nef");
  writeAll(raw, Data::Testing::makeRawWithPreview(Data::Testing::makeJpeg(320, 240), false));
  {
    Data::Image preview(raw);
    EXPECT_EQ(preview.getImageType(), Data::IMAGE_TYPE_JPEG);
    EXPECT_EQ(preview.getImageWidth(), 320);
  }

  ASSERT_TRUE(System::rotatePictureFile(picture, 90));
  const auto turned = Data::Testing::readJpeg(readAll(picture));
  EXPECT_EQ(turned.width, 240);
  EXPECT_EQ(turned.height, 320);
  EXPECT_EQ(namesIn(root_),
            (std::vector<std::string>{"Foto-Ä.jpg", "Kamera-Ω.nef", "Vorschau-資料.jpg"}));
  expectOneSpellingOfEachFolder();
}

TEST_F(AppRootPathsTest, SettingsTableIsWrittenAndReadAndAFileChecksummed) {
  Data::VariantTable table;
  table["Zeile-Ω"]["Name"] = Data::VariantField(std::string("Ärger"));
  const std::string file = at("Einstellungen-ß.xml");
  ASSERT_TRUE(table.write(file));
  Data::VariantTable back;
  ASSERT_TRUE(back.read(file));
  ASSERT_TRUE(back.hasRow("Zeile-Ω"));
  EXPECT_EQ(back["Zeile-Ω"]["Name"].getString(), "Ärger");

  std::string md5;
  ASSERT_TRUE(Util::getMD5FileChecksum(file, md5));
  EXPECT_EQ(md5.size(), 32u);
  std::string crc;
  ASSERT_TRUE(Util::getFileCRC(file, crc));
  Poco::Checksum expected(Poco::Checksum::TYPE_CRC32);
  expected.update(readAll(file));
  EXPECT_EQ(crc, std::to_string(expected.checksum()));
  EXPECT_EQ(namesIn(root_), std::vector<std::string>{"Einstellungen-ß.xml"});
  expectOneSpellingOfEachFolder();
}

TEST_F(AppRootPathsTest, PluginArchiveUnpacksInAFolderOfItsOwn) {
  const std::string folder = at("plugins" + sep() + "Plug-Ωμέγα-資料");
  Poco::File(folder).createDirectories();
  hx::testing::writeRawZip(folder + sep() + "paket.zip",
                           {{"Dateien-Ü/", ""}, {"Dateien-Ü/größe.txt", "ok"}, {"資料.txt", "x"}});
  auto unzip = std::make_shared<Plugin::ManifestActionData>();
  unzip->When = "install";
  unzip->State = "post";
  unzip->Operation = "unzip";
  unzip->Argument = "paket.zip";
  Plugin::ActionProcessor actions;
  actions.processAction("install", "post", folder + sep(), {unzip});
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"Dateien-Ü", "paket.zip", "資料.txt"}));
  EXPECT_EQ(readAll(folder + sep() + "Dateien-Ü" + sep() + "größe.txt"), "ok");
  expectOneSpellingOfEachFolder();
}

}  // namespace
}  // namespace Nelvor::Misc
