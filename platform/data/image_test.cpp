#include "platform/data/image.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/data/exceptions.h"
#include "platform/data/raw_data.h"
#include "platform/data/testing/pictures.h"

namespace Nelvor::Data {
namespace {

using Testing::makeJpeg;
using Testing::makePng;
using Testing::readJpeg;

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.createDirectories(); }
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = Poco::Path(dir_.path(), name).toString();
    Testing::writeBytes(path, bytes);
    return path;
  }
  std::string at(const std::string& name) { return Poco::Path(dir_.path(), name).toString(); }
  Poco::TemporaryFile dir_;
};

std::shared_ptr<RawData> buffer(const std::string& bytes) {
  return std::make_shared<RawData>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), true);
}

std::string bytesOf(const RawData& data) {
  return std::string(reinterpret_cast<const char*>(data.getRawData()), data.getTotalBytes());
}

TEST(ImageFit, FitsIntoTheBox) {
  struct Case {
    int w, h, maxW, maxH, outW, outH;
  };
  const Case cases[] = {
      {4000, 3000, 128, 128, 128, 96},
      {3000, 4000, 128, 128, 96, 128},
      {4000, 3000, 2048, 1536, 2048, 1536},
      {640, 480, 600, 600, 600, 450},
      {5000, 1, 128, 128, 128, 1},
      {100, 50, 128, 128, 100, 50},
      {300, 200, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    int w = 0;
    int h = 0;
    Image::fitInto(c.w, c.h, c.maxW, c.maxH, w, h);
    EXPECT_EQ(w, c.outW) << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH;
    EXPECT_EQ(h, c.outH) << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH;
  }
  const std::pair<int, int> angles[] = {{-90, 270}, {-450, 270}, {-360, 0}, {720, 0},
                                        {450, 90},  {45, 45},    {0, 0}};
  for (auto [in, out] : angles) EXPECT_EQ(Image::normaliseAngle(in), out) << in;
}

TEST_F(ImageTest, ChoosesTheCodecByExtension) {
  std::string jpeg = makeJpeg(120, 80);
  std::string png = makePng(30, 20);
  Image upper(file("photo.JPG", jpeg));
  EXPECT_EQ(upper.getImageType(), IMAGE_TYPE_JPEG);
  EXPECT_EQ(upper.getImageWidth(), 120);
  Image scan(file("scan.Png", png));
  EXPECT_EQ(scan.getImageType(), IMAGE_TYPE_PNG);
  EXPECT_EQ(scan.getImageHeight(), 20);
  for (const char* name : {"picture.gif", "noextension", "photo.jpg.gif"}) {
    try {
      Image bad(file(name, jpeg));
      ADD_FAILURE() << name;
    } catch (const ImageException& e) {
      EXPECT_EQ(e.message(), "Image: unknown image format");
    }
  }
  EXPECT_THROW(Image(at("missing.jpg")), StdBootException);
  try {
    Image broken(file("broken.png", "not a png"));
    ADD_FAILURE();
  } catch (const ImageException& e) {
    EXPECT_EQ(e.message(), "Invalid png image");
  }
  try {
    Image broken(file("broken.jpg", "not a jpeg"), IMAGE_FLAG_FULL_DECODE);
    ADD_FAILURE();
  } catch (const ImageException& e) {
    EXPECT_EQ(e.message(), "Invalid jpeg image");
  }
  try {
    Image broken(file("broken2.jpg", "not a jpeg"));
    ADD_FAILURE();
  } catch (const ImageException& e) {
    EXPECT_EQ(e.message(), "Invalid jpeg image");
  }
  auto empty = std::make_shared<RawData>(0);
  EXPECT_THROW(Image(IMAGE_TYPE_JPEG, empty), ImageException);
  EXPECT_THROW(Image(IMAGE_TYPE_PNG, empty), ImageException);
  auto some = buffer(jpeg);
  EXPECT_THROW(Image(static_cast<ImageType>(7), some), ImageException);
}

TEST_F(ImageTest, FastCodecFitsWhenSaving) {
  std::string jpeg = makeJpeg(4000, 3000);
  Image image(file("big.jpg", jpeg));
  ASSERT_TRUE(image.resizeImage(128, 128));
  EXPECT_EQ(image.getImageWidth(), 4000);  // the source's size, also after fitting
  EXPECT_EQ(image.getImageHeight(), 3000);
  EXPECT_FALSE(image.rotateImage(90));
  std::string target = at("thumb.png");  // JPEG bytes whatever the extension
  ASSERT_TRUE(image.saveToFile(target));
  Testing::JpegFacts facts = readJpeg(Testing::readBytes(target));
  ASSERT_TRUE(facts.ok);
  EXPECT_EQ(facts.width, 128);
  EXPECT_EQ(facts.height, 96);
  // Encoded once: a second save fails and leaves its target alone.
  std::string second = at("second.jpg");
  EXPECT_FALSE(image.saveToFile(second));
  EXPECT_FALSE(Poco::File(second).exists());
  std::shared_ptr<RawData> kept = buffer("kept");
  EXPECT_FALSE(image.saveToRawData(IMAGE_TYPE_JPEG, kept));
  EXPECT_EQ(bytesOf(*kept), "kept");

  auto source = buffer(jpeg);
  Image fromBuffer(IMAGE_TYPE_JPEG, source);
  fromBuffer.resizeImage(600, 600);
  std::shared_ptr<RawData> out;
  ASSERT_TRUE(fromBuffer.saveToRawData(IMAGE_TYPE_PNG, out));  // still JPEG
  facts = readJpeg(bytesOf(*out));
  EXPECT_EQ(facts.width, 600);
  EXPECT_EQ(facts.height, 450);
}

TEST_F(ImageTest, LibgdCodecsResizeRotateAndSave) {
  std::string jpeg = makeJpeg(101, 50);
  Image full(file("turn.jpg", jpeg), IMAGE_FLAG_FULL_DECODE);
  EXPECT_TRUE(full.rotateImage(90));
  EXPECT_EQ(full.getImageWidth(), 50);
  EXPECT_EQ(full.getImageHeight(), 101);
  EXPECT_TRUE(full.rotateImage(-90));
  EXPECT_EQ(full.getImageWidth(), 101);
  EXPECT_TRUE(full.rotateImage(180));
  EXPECT_EQ(full.getImageWidth(), 101);
  EXPECT_TRUE(full.rotateImage(45));  // unchanged
  EXPECT_EQ(full.getImageHeight(), 50);
  EXPECT_TRUE(full.resizeImage(64, 64));
  EXPECT_EQ(full.getImageWidth(), 64);
  EXPECT_EQ(full.getImageHeight(), 31);
  std::string saved = at("turned.jpeg");
  ASSERT_TRUE(full.saveToFile(saved));
  EXPECT_EQ(readJpeg(Testing::readBytes(saved)).width, 64);

  // -90 and 270 give the same picture.
  std::shared_ptr<RawData> a;
  std::shared_ptr<RawData> b;
  Image left(file("l.jpg", jpeg), IMAGE_FLAG_FULL_DECODE);
  Image right(file("r.jpg", jpeg), IMAGE_FLAG_FULL_DECODE);
  left.rotateImage(-90);
  right.rotateImage(270);
  ASSERT_TRUE(left.saveToRawData(IMAGE_TYPE_PNG, a));
  ASSERT_TRUE(right.saveToRawData(IMAGE_TYPE_PNG, b));
  EXPECT_EQ(bytesOf(*a), bytesOf(*b));

  Image png(file("p.png", makePng(40, 30)));
  EXPECT_TRUE(png.resizeImage(100, 100));  // never enlarged
  EXPECT_EQ(png.getImageWidth(), 40);
  std::shared_ptr<RawData> encoded;
  ASSERT_TRUE(png.saveToRawData(IMAGE_TYPE_JPEG, encoded));
  EXPECT_EQ(readJpeg(bytesOf(*encoded)).width, 40);
  EXPECT_THROW(png.saveToRawData(static_cast<ImageType>(5), encoded), ImageException);

  std::string bmp = at("p.bmp");
  try {
    png.saveToFile(bmp);
    ADD_FAILURE();
  } catch (const ImageException& e) {
    EXPECT_EQ(e.message(), "");
  }
  EXPECT_FALSE(Poco::File(bmp).exists());
  EXPECT_THROW(png.saveToFile(at("missing/dir/p.png")), Poco::FileException);
}

#ifndef _WIN32
TEST_F(ImageTest, FailedWritesAreReported) {
  // /dev/full takes the open and refuses the bytes.
  std::string jpeg = makeJpeg(80, 60);
  Image fast(file("f.jpg", jpeg));
  EXPECT_FALSE(fast.saveToFile("/dev/full"));
  Image full(file("g.jpg", jpeg), IMAGE_FLAG_FULL_DECODE);
  Poco::File link(at("full.jpg"));
  ASSERT_EQ(::symlink("/dev/full", link.path().c_str()), 0);
  EXPECT_FALSE(full.saveToFile(link.path()));
  Image png(file("p.png", makePng(20, 20)));
  Poco::File pngLink(at("full.png"));
  ASSERT_EQ(::symlink("/dev/full", pngLink.path().c_str()), 0);
  EXPECT_FALSE(png.saveToFile(pngLink.path()));
}
#endif

TEST(RawImage, PreviewBufferForm) {
  std::string jpeg = makeJpeg(64, 48);
  BootRAWImageImpl preview(*buffer(jpeg));
  EXPECT_EQ(preview.getImageWidth(), 64);
  EXPECT_EQ(preview.getImageType(), IMAGE_TYPE_JPEG);
  EXPECT_FALSE(preview.rotate(90));
  for (const std::string& bad : {std::string(), std::string("garbage")}) {
    try {
      BootRAWImageImpl raw(
          RawData(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), true));
      ADD_FAILURE();
    } catch (const ImageException& e) {
      EXPECT_EQ(e.message(), "Invalid raw image");
    }
  }
}

}  // namespace
}  // namespace Nelvor::Data

namespace Nelvor::Data {
namespace {

TEST_F(ImageTest, RawFileHandsOverItsJpegPreview) {
  std::string preview = makeJpeg(320, 240);
  Image raw(file("camera.nef", Testing::makeRawWithPreview(preview, false)));
  EXPECT_EQ(raw.getImageType(), IMAGE_TYPE_JPEG);
  EXPECT_EQ(raw.getImageWidth(), 320);
  EXPECT_EQ(raw.getImageHeight(), 240);
  EXPECT_FALSE(raw.rotateImage(90));
  EXPECT_TRUE(raw.resizeImage(128, 128));
  std::shared_ptr<RawData> out;
  ASSERT_TRUE(raw.saveToRawData(IMAGE_TYPE_JPEG, out));
  EXPECT_EQ(readJpeg(bytesOf(*out)).width, 128);
  EXPECT_EQ(readJpeg(bytesOf(*out)).height, 96);

  try {
    Image bitmap(file("bitmap.NEF", Testing::makeRawWithPreview(preview, true)));
    ADD_FAILURE();
  } catch (const ImageException& e) {
    EXPECT_EQ(e.message(), "Invalid Thumb Raw Type");
  }
  try {
    Image none(file("garbage.cr2", "not a raw file at all"));
    ADD_FAILURE();
  } catch (const ImageException& e) {
    EXPECT_EQ(e.message(), "Failed to Open");
  }
}

}  // namespace
}  // namespace Nelvor::Data
