/*
 * Checks the expiring cache alone, then the holder on a temporary folder, and last the whole
 * thumbnail path through the process-wide holder. The last test writes pictures to disk, scales
 * and encodes them, stores them under a key in the folder's database and reads them back to
 * compare their sizes. Object identity is compared through the raw database pointers, since the
 * holder returns a pointer to a shared pointer.
 */
#include "platform/system/local_cache_db_holder.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/data/image.h"
#include "platform/data/nelvor_cache_db.h"
#include "platform/data/raw_data.h"
#include "platform/data/testing/pictures.h"
#include "platform/misc/singletons.h"

namespace Nelvor::System {
namespace {

TEST(LCacheExpireCache, EntriesExpireAfterTheirTime) {
  LCacheExpireCache<std::string, int> cache(30);
  cache.add("a", 1);
  ASSERT_TRUE(cache.has("a"));
  EXPECT_EQ(*cache.get("a"), 1);
  // Sleeps 40 ms against an expiry of 30 ms, so the entry is past its time.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(cache.has("a"));
  EXPECT_TRUE(cache.get("a").isNull());
  cache.add("a", 2);
  EXPECT_EQ(*cache.get("a"), 2);
}

TEST(LocalCacheDBHolder, SameFolderTextSameObject) {
  Poco::TemporaryFile dir;
  // Neither "new" nor "media" exists yet: GetCacheDB has to make the folders before the database
  // file can appear.
  std::string folder = Poco::Path(dir.path(), "new/media").toString();
  LocalCacheDBHolder holder;
  Poco::SharedPtr<LocalCacheDBHolder::DBPtr> first = holder.GetCacheDB(folder);
  ASSERT_FALSE(first.isNull());
  EXPECT_TRUE(Poco::File(Poco::Path(folder, "nelvor.db").toString()).exists());
  EXPECT_EQ(holder.GetCacheDB(folder)->get(), first->get());
  // Another text for the same folder is another key and another object.
  EXPECT_NE(holder.GetCacheDB(folder + "/")->get(), first->get());
  // This share keeps the old object alive after the clear, so the new one cannot reuse its address
  // and the comparison below is meaningful.
  LocalCacheDBHolder::DBPtr kept = *first;
  holder.clearCache();
  EXPECT_NE(holder.GetCacheDB(folder)->get(), kept.get());
  EXPECT_TRUE(kept->addThumbImage("still.jpg", std::make_shared<Data::RawData>(3), ""));
}

// A generated JPEG, a PNG, a raw file and their thumbnails at the media job's sizes, through Image
// and the process-wide holder into the folder's database, and back.
TEST(LocalCacheDBHolder, ThumbnailsThroughTheProcessWideHolder) {
  using Data::Image;
  // Declared first and so destroyed last, after db and again have given up their shares of the
  // database in this folder.
  Poco::TemporaryFile dir;
  dir.createDirectories();
  std::string jpegPath = Poco::Path(dir.path(), "a.jpg").toString();
  std::string pngPath = Poco::Path(dir.path(), "b.png").toString();
  Data::Testing::writeBytes(jpegPath, Data::Testing::makeJpeg(4000, 3000));
  Data::Testing::writeBytes(pngPath, Data::Testing::makePng(900, 700));
  std::string rawPath = Poco::Path(dir.path(), "c.nef").toString();
  Data::Testing::writeBytes(
      rawPath, Data::Testing::makeRawWithPreview(Data::Testing::makeJpeg(800, 600), false));
  // The qualified name calls the function in Nelvor; unqualified, it would mean the class in this
  // namespace.
  LocalCacheDBHolder* holder = Nelvor::LocalCacheDBHolder();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(Nelvor::LocalCacheDBHolder(), holder);
  std::shared_ptr<Data::NelvorCacheDB> db = *holder->GetCacheDB(dir.path());
  struct Size {
    int w, h;
    const char* suffix;
  };
  const Size sizes[] = {{128, 128, ""}, {600, 600, "_600x600"}};
  for (const std::string& path : {jpegPath, pngPath, rawPath}) {
    for (Size s : sizes) {
      // Loaded again for each size, because resizing changes the image: the 600 version must not
      // be made from the 128 one.
      Image image(path);
      image.resizeImage(s.w, s.h);
      std::shared_ptr<Data::RawData> out;
      ASSERT_TRUE(image.saveToRawData(Data::IMAGE_TYPE_JPEG, out));
      std::string key = Poco::Path(path).getFileName() + s.suffix;
      ASSERT_TRUE(db->addThumbImage(key, out, "2024-01-01 00:00:00")) << key;
    }
  }
  std::shared_ptr<Data::NelvorCacheDB> again = *holder->GetCacheDB(dir.path());
  struct Expect {
    const char* key;
    int w, h;
  };
  // The longer side fills the box and the other follows, with fractions cut off: 3000 * 128 / 4000
  // = 96, while 700 * 128 / 900 = 99.6 gives 99 and 700 * 600 / 900 = 466.7 gives 466. The raw
  // file takes the 4:3 shape of its 800 x 600 preview.
  for (Expect e : {Expect{"a.jpg", 128, 96}, Expect{"a.jpg_600x600", 600, 450},
                   Expect{"b.png", 128, 99}, Expect{"b.png_600x600", 600, 466},
                   Expect{"c.nef", 128, 96}, Expect{"c.nef_600x600", 600, 450}}) {
    std::shared_ptr<Data::RawData> thumb = again->getThumbImage(e.key);
    ASSERT_NE(thumb, nullptr) << e.key;
    Data::Testing::JpegFacts facts = Data::Testing::readJpeg(
        std::string(reinterpret_cast<char*>(thumb->getRawData()), thumb->getTotalBytes()));
    EXPECT_EQ(facts.width, e.w) << e.key;
    EXPECT_EQ(facts.height, e.h) << e.key;
  }
  // The holder outlives this test, so its entry for the temporary folder is dropped here.
  holder->clearCache();
}

}  // namespace
}  // namespace Nelvor::System
