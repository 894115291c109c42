/*
 * Checks the generic thumbnails against a small archive of pictures that the tests build
 * themselves. The fixture moves the process into a temporary folder, because the manager looks for
 * "resources.zip" in the current one. Each archive picture has its own shape, so the size of a
 * returned JPEG tells which member was used. A second test covers a missing and a damaged archive.
 */
#include "platform/misc/metadata_manager.h"

#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Zip/Compress.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/data/raw_data.h"
#include "platform/data/testing/pictures.h"

namespace Nelvor::Misc {
namespace {

// Runs in a temporary current folder that may hold a "resources.zip" made by the test.
class MetaDataManagerTest : public ::testing::Test {
 protected:
  // The old folder is remembered before the switch, since the current folder belongs to the whole
  // process and later tests need it back.
  void SetUp() override {
    dir_.createDirectories();
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Leaves the folder before dir_ is destroyed and deletes it; some systems refuse to remove a
  // current folder.
  void TearDown() override { std::filesystem::current_path(previous_); }

  // Generic pictures of distinct sizes, so that the chosen one shows in the result.
  void makeArchive() {
    std::ofstream out("resources.zip", std::ios::binary);
    // The flag says that the output is seekable.
    Poco::Zip::Compress zip(out, true);
    const std::pair<const char*, std::pair<int, int>> members[] = {
        {"standard/genericmusic.jpg", {200, 100}},
        {"standard/genericvideo.jpg", {100, 200}},
        {"standard/genericphoto.jpg", {300, 300}}};
    for (const auto& [name, size] : members) {
      std::istringstream in(Data::Testing::makeJpeg(size.first, size.second));
      // The Unix style splits the name at "/" on every platform.
      zip.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX));
    }
    // Writes the archive's central directory, without which the file is no readable zip.
    zip.close();
  }

  Poco::TemporaryFile dir_;
  std::filesystem::path previous_;
};

TEST_F(MetaDataManagerTest, GenericThumbOfTheFilesKind) {
  makeArchive();
  MetaDataManager manager;
  struct Case {
    const char* file;
    int width, height;
  };
  // The pictures keep their proportions inside 128 x 128: 200 x 100 becomes 128 x 64 and 100 x 200
  // becomes 64 x 128. "song.MP3" also covers upper case, and the last case a name without an
  // extension.
  for (Case c :
       {Case{"C:\\music\\song.MP3", 128, 64}, Case{"clip.mkv", 64, 128},
        Case{"notes.txt", 128, 128}, Case{"sound.ogg", 128, 64}, Case{"noextension", 128, 128}}) {
    std::shared_ptr<Data::RawData> picture;
    ASSERT_TRUE(manager.getGenericThumb(c.file, picture, 128, 128)) << c.file;
    ASSERT_NE(picture, nullptr);
    Data::Testing::JpegFacts facts = Data::Testing::readJpeg(
        std::string(reinterpret_cast<char*>(picture->getRawData()), picture->getTotalBytes()));
    EXPECT_EQ(facts.width, c.width) << c.file;
    EXPECT_EQ(facts.height, c.height) << c.file;
  }
}

TEST_F(MetaDataManagerTest, NothingWithoutTheArchive) {
  MetaDataManager manager;
  std::shared_ptr<Data::RawData> picture;
  EXPECT_FALSE(manager.getGenericThumb("song.mp3", picture, 128, 128));
  EXPECT_EQ(picture, nullptr);
  // The unnamed stream closes at the end of the statement, so the bad file is complete before the
  // next call.
  std::ofstream("resources.zip") << "not a zip";
  EXPECT_FALSE(manager.getGenericThumb("song.mp3", picture, 128, 128));
  EXPECT_EQ(picture, nullptr);
  EXPECT_FALSE(manager.getAlbumArt("song.mp3", picture, 128, 128));
  EXPECT_EQ(picture, nullptr);
  EXPECT_EQ(manager.getMetaDataXML("song.mp3"), "");
}

}  // namespace
}  // namespace Nelvor::Misc
