/*
 * Drives the scaler through its public handle on generated JPEGs and parses the results back to
 * check dimensions, sampling factors, components and markers. A test opens a handle, applies size,
 * quality, format or output settings, and only then calls encode, trim or getPixels, because
 * decoding fixes the settings. The source string stays alive beside its handle, which reads the
 * bytes in place. Handles are released by the smart pointer, while returned buffers need an
 * explicit freePixels.
 */
#include "platform/data/fast_jpeg_scaler.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "platform/data/testing/pictures.h"

namespace Nelvor::Data {
namespace {

using Testing::makeJpeg;
using Testing::readJpeg;

// FastJpegScaler's destructor is private, so the default deleter would not compile. unique_ptr
// skips the deleter for a null pointer, so a failed open simply gives an empty Handle.
struct Closer {
  void operator()(FastJpegScaler* h) const { FastJpegScaler::close(h); }
};
using Handle = std::unique_ptr<FastJpegScaler, Closer>;

// The string is not copied: callers must keep it alive and unmodified for as long as the returned
// handle is in use.
Handle open(const std::string& bytes) {
  return Handle(FastJpegScaler::openMemory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(bytes.size())));
}

// Encodes into memory; returns the code and the bytes.
int encodeToMemory(FastJpegScaler& h, std::string& out) {
  unsigned char* data = nullptr;
  int size = 0;
  // The handle is given the addresses of two locals, which expire on return. Another memory encode
  // on the same handle therefore needs a new setMemoryOutput call first, as EncodesOnlyOnce does.
  h.setMemoryOutput(&data, &size);
  int code = h.encode();
  // A null block after a failure becomes an empty string. The bytes must be copied before the
  // block is released on the next line.
  out.assign(reinterpret_cast<char*>(data), data ? static_cast<std::size_t>(size) : 0);
  FastJpegScaler::freePixels(data);
  return code;
}

TEST(FastJpegScaler, ShrinksToTheExactWantedSize) {
  struct Case {
    int inW, inH, wantW, wantH, outW, outH;
  };
  // The scales come from the wanted size: 4000 x 3000 at 1/8 is 500 x 375, which still covers 128
  // x 96. For 513 x 257, libjpeg rounds up, so 1/4 gives 129 x 65 and covers 100 x 50, whereas 1/8
  // gives only 65 x 33.
  const Case cases[] = {
      {4000, 3000, 128, 96, 128, 96},    // decoded at 1/8, then thinned
      {1000, 800, 600, 450, 600, 450},   // scale 1
      {640, 480, 2000, 2000, 640, 480},  // larger than the source: clamped
      {300, 200, 0, 0, 1, 1},            // 0 x 0 becomes 1 x 1
      {640, 480, 160, 120, 160, 120},    // exactly 1/4
      {513, 257, 100, 50, 100, 50},      // odd source sizes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inW) + "x" + std::to_string(c.inH) + " -> " +
                 std::to_string(c.wantW) + "x" + std::to_string(c.wantH));
    std::string jpeg = makeJpeg(c.inW, c.inH);
    Handle h = open(jpeg);
    ASSERT_TRUE(h);
    int w = 0;
    int hh = 0;
    // The size reported here is the source's, read from the header before any decode size is set.
    h->getSize(&w, &hh);
    EXPECT_EQ(w, c.inW);
    EXPECT_EQ(hh, c.inH);
    h->setDecodeSize(c.wantW, c.wantH);
    std::string out;
    ASSERT_EQ(encodeToMemory(*h, out), FastJpegScaler::kDone);
    Testing::JpegFacts facts = readJpeg(out);
    ASSERT_TRUE(facts.ok);
    EXPECT_EQ(facts.width, c.outW);
    EXPECT_EQ(facts.height, c.outH);
  }
}

TEST(FastJpegScaler, PicksPixelsFromTheRightPlaces) {
  // The red channel rises from left to right; thinned pixels keep their places.
  std::string jpeg = makeJpeg(800, 400, 95);
  Handle h = open(jpeg);
  ASSERT_TRUE(h);
  // 800 x 400 to 100 x 50 is exactly 1/8, so the decoded picture already has the wanted size.
  h->setDecodeSize(100, 50);
  unsigned char* px = h->getPixelsAsRgb8(0, 0, 100, 50);
  ASSERT_NE(px, nullptr);
  // The red channel follows x: about 0 on the left, about 255 on the right.
  EXPECT_LT(px[0], 20);
  // Each pixel takes three bytes and red comes first: row 10, column 99 starts at byte (10 * 100 +
  // 99) * 3 = 3297.
  EXPECT_GT(px[(10 * 100 + 99) * 3], 230);
  // Column 50 of 100 stands for source columns near 400 of 800, half way up the ramp, hence about
  // 128. The tolerance absorbs averaging and JPEG loss.
  EXPECT_NEAR(px[(10 * 100 + 50) * 3], 128, 12);
  FastJpegScaler::freePixels(px);
}

TEST(FastJpegScaler, EncodesOnlyOnce) {
  std::string jpeg = makeJpeg(200, 100);
  Handle h = open(jpeg);
  ASSERT_TRUE(h);
  std::string first;
  ASSERT_EQ(encodeToMemory(*h, first), FastJpegScaler::kDone);
  EXPECT_FALSE(first.empty());
  unsigned char* data = nullptr;
  int size = 0;
  // The first encode wrote to locals of encodeToMemory that are gone by now, so fresh variables
  // are registered before the second attempt.
  h->setMemoryOutput(&data, &size);
  EXPECT_EQ(h->encode(), FastJpegScaler::kDecodeFailed);
  // The refused run leaves both variables at their starting values, so there is no block to
  // release.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0);
}

TEST(FastJpegScaler, SamplingFollowsTheQuality) {
  std::string jpeg = makeJpeg(320, 240);
  for (int quality : {80, 95}) {
    // A new handle is needed for each quality because a handle encodes only once.
    Handle h = open(jpeg);
    ASSERT_TRUE(h);
    h->setQuality(quality);
    std::string out;
    ASSERT_EQ(encodeToMemory(*h, out), FastJpegScaler::kDone);
    Testing::JpegFacts facts = readJpeg(out);
    // Factors of 2 x 2 on the first component go with halved chroma in both directions at quality
    // 80; at 95 the factor is 1 x 1, so chroma keeps full resolution.
    EXPECT_EQ(facts.hSample0, quality >= 90 ? 1 : 2) << quality;
    EXPECT_EQ(facts.vSample0, quality >= 90 ? 1 : 2) << quality;
  }
}

TEST(FastJpegScaler, GreyStaysGrey) {
  std::string jpeg = makeJpeg(400, 300, 85, true);
  Handle h = open(jpeg);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->getColorspace(), FastJpegScaler::kGrey);
  // 1/8 of 400 x 300 is 50 x 38 after rounding up, two rows short of 40, so this size needs a
  // larger decode followed by thinning.
  h->setDecodeSize(50, 40);
  std::string out;
  ASSERT_EQ(encodeToMemory(*h, out), FastJpegScaler::kDone);
  Testing::JpegFacts facts = readJpeg(out);
  EXPECT_EQ(facts.components, 1);
  EXPECT_EQ(facts.width, 50);
  EXPECT_EQ(facts.height, 40);
}

TEST(FastJpegScaler, TruncatedPictureStillEncodes) {
  std::string jpeg = makeJpeg(640, 480);
  // The header sits in the first half, so opening succeeds and the dimensions are known; only
  // picture data is lost. Missing data must not turn into a failure code.
  std::string half = jpeg.substr(0, jpeg.size() / 2);
  Handle h = open(half);
  ASSERT_TRUE(h);
  h->setDecodeSize(160, 120);
  std::string out;
  EXPECT_EQ(encodeToMemory(*h, out), FastJpegScaler::kDone);
  EXPECT_EQ(readJpeg(out).width, 160);
}

TEST(FastJpegScaler, RefusesWhatIsNoJpeg) {
  // The inputs are plain text, a lone start marker, start and end markers with no frame between
  // them, and a real JPEG cut at 20 bytes. The last is too short for a start marker (2 bytes) plus
  // a three-component frame header (19 bytes).
  const std::string inputs[] = {
      std::string("not a jpeg at all"),
      std::string("\xFF\xD8", 2),
      std::string("\xFF\xD8\xFF\xD9", 4),
      makeJpeg(64, 64).substr(0, 20),
  };
  for (const std::string& bytes : inputs) EXPECT_FALSE(open(bytes)) << bytes.size();
  EXPECT_EQ(FastJpegScaler::openMemory(nullptr, 10), nullptr);
  EXPECT_EQ(FastJpegScaler::openFile("/nonexistent/picture.jpg"), nullptr);
}

TEST(FastJpegScaler, HugeDeclaredPictureFailsCleanly) {
  // A real header claiming 30000 x 30000 followed by almost no data.
  std::string jpeg = makeJpeg(16, 16);
  // FF C0 opens the baseline frame header. After the marker come two length bytes and one
  // precision byte, which puts the height at offsets 5 and 6 and the width at 7 and 8, high byte
  // first.
  std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(0x75);  // height 0x7530 = 30000
  jpeg[sof + 6] = static_cast<char>(0x30);
  jpeg[sof + 7] = static_cast<char>(0x75);  // width
  jpeg[sof + 8] = static_cast<char>(0x30);
  Handle h = open(jpeg);
  ASSERT_TRUE(h);
  std::string out;
  // 30000 x 30000 x 3 is 2.7 billion bytes, far above kMaxPixelBytes (201,326,592). At 1/8 it is
  // 3750 x 3750 x 3, about 42 million, which fits. The exact failure code is left open.
  EXPECT_NE(encodeToMemory(*h, out), FastJpegScaler::kDone);  // full size: too large
  Handle small = open(jpeg);
  ASSERT_TRUE(small);
  small->setDecodeSize(128, 128);
  // At 1/8 the picture is 3750 x 3750: within bounds, decoded from the little data there is.
  EXPECT_EQ(encodeToMemory(*small, out), FastJpegScaler::kDone);
}

TEST(FastJpegScaler, CommentsAndThumbnailMarkers) {
  std::string jpeg = makeJpeg(300, 200, 85, false, "source comment");
  // Input goes through a file here because the URI marker names the path it was opened from. Poco
  // deletes the temporary files when these objects are destroyed.
  Poco::TemporaryFile in;
  Testing::writeBytes(in.path(), jpeg);
  Handle h(FastJpegScaler::openFile(in.path().c_str()));
  ASSERT_TRUE(h);
  EXPECT_STREQ(h->getComment(), "source comment");
  h->setComment("new comment");
  h->enableThumbnailComments(true);
  h->setDecodeSize(30, 20);
  Poco::TemporaryFile out;
  h->setFileOutput(out.path().c_str());
  ASSERT_EQ(h->encode(), FastJpegScaler::kDone);
  std::string written = Testing::readBytes(out.path());
  Testing::JpegFacts facts = readJpeg(written);
  ASSERT_TRUE(facts.ok);
  EXPECT_EQ(facts.comment, "new comment");
  // Asserted, not just expected, because the lines below index five markers in a fixed order.
  ASSERT_EQ(facts.app7.size(), 5u);
  EXPECT_EQ(facts.app7[0], "Thumb::URI\nfile://" + in.path());
  // Only the prefix is compared, since the modification time differs from run to run.
  EXPECT_EQ(facts.app7[1].rfind("Thumb::MTime\n", 0), 0u);
  // These markers carry the source's 300 x 200, not the 30 x 20 of the thumbnail itself.
  EXPECT_EQ(facts.app7[2], "Thumb::Image::Width\n300");
  EXPECT_EQ(facts.app7[3], "Thumb::Image::Height\n200");
  EXPECT_EQ(facts.app7[4], "Thumb::Mimetype\nimage/jpeg");

  // Reading them back from the thumbnail.
  Handle back = open(written);
  ASSERT_TRUE(back);
  FastJpegScaler::ThumbnailInfo info;
  // The text pointers in info belong to back, so that handle must stay open until the last
  // comparison.
  back->getThumbnailComments(info);
  EXPECT_STREQ(info.uri, ("file://" + in.path()).c_str());
  EXPECT_GT(info.mtime, 0u);
  EXPECT_EQ(info.width, 300);
  EXPECT_EQ(info.height, 200);
  EXPECT_STREQ(info.mimetype, "image/jpeg");
}

TEST(FastJpegScaler, FileOutputThatCannotBeWrittenFails) {
  std::string jpeg = makeJpeg(64, 64);
  // The first target cannot be opened because its directory is missing. /dev/full opens normally
  // but fails writes for lack of space, so the error surfaces only when data is written or
  // flushed.
  for (const char* target : {"/nonexistent/dir/out.jpg", "/dev/full"}) {
    Handle h = open(jpeg);
    ASSERT_TRUE(h);
    h->setFileOutput(target);
    EXPECT_EQ(h->encode(), FastJpegScaler::kEncodeFailed) << target;
    EXPECT_TRUE(h->hasError());
  }
}

TEST(FastJpegScaler, TrimEncodesTheRegion) {
  std::string jpeg = makeJpeg(200, 100);
  Handle whole = open(jpeg);
  ASSERT_TRUE(whole);
  unsigned char* data = nullptr;
  int size = 0;
  whole->setMemoryOutput(&data, &size);
  EXPECT_EQ(whole->trim(), 1);  // the region is the whole picture

  // The second region reaches past the 200 x 100 picture and is cut to it: 200 - 180 = 20 columns
  // and 100 - 90 = 10 rows.
  for (auto [x, y, w, h, ow, oh] :
       {std::tuple{10, 20, 50, 30, 50, 30}, std::tuple{180, 90, 50, 30, 20, 10}}) {  // kept inside
    Handle region = open(jpeg);
    ASSERT_TRUE(region);
    region->setDecodeBounds(x, y, w, h);
    region->setMemoryOutput(&data, &size);
    ASSERT_EQ(region->trim(), 0);
    std::string out(reinterpret_cast<char*>(data), static_cast<std::size_t>(size));
    FastJpegScaler::freePixels(data);
    Testing::JpegFacts facts = readJpeg(out);
    EXPECT_EQ(facts.width, ow);
    EXPECT_EQ(facts.height, oh);
  }
}

TEST(FastJpegScaler, PixelFormats) {
  std::string jpeg = makeJpeg(64, 64, 100);
  struct Case {
    int colorspace;
    int bytes;
  };
  // This handle keeps its default colour space, and its three-byte RGB pixels are the reference
  // for the other formats.
  Handle rgbHandle = open(jpeg);
  unsigned char* rgb = rgbHandle->getPixels(0, 0, 2, 1);
  ASSERT_NE(rgb, nullptr);
  for (Case c : {Case{FastJpegScaler::kBGR, 3}, Case{FastJpegScaler::kRGBA, 4},
                 Case{FastJpegScaler::kBGRA, 4}, Case{FastJpegScaler::kARGB, 4}}) {
    Handle h = open(jpeg);
    h->setColorspace(c.colorspace);
    unsigned char* px = h->getPixels(0, 0, 2, 1);
    ASSERT_NE(px, nullptr);
    // The second pixel is compared, so a wrong pixel stride shows up as well as a wrong channel
    // order.
    const unsigned char* p = px + c.bytes;  // second pixel
    const unsigned char* q = rgb + 3;
    switch (c.colorspace) {
      case FastJpegScaler::kBGR:
        EXPECT_EQ(p[0], q[2]);
        EXPECT_EQ(p[2], q[0]);
        break;
      case FastJpegScaler::kRGBA:
        EXPECT_EQ(p[0], q[0]);
        EXPECT_EQ(p[3], 255);
        break;
      case FastJpegScaler::kBGRA:
        // In memory this format is alpha first, then blue, with red last.
        EXPECT_EQ(p[0], 255);
        EXPECT_EQ(p[1], q[2]);
        EXPECT_EQ(p[3], q[0]);
        break;
      case FastJpegScaler::kARGB: {
        // kARGB is defined by the 32-bit word value, alpha in the top byte and red below it, so
        // its byte order in memory follows the host. memcpy reads the word without alignment or
        // aliasing trouble.
        std::uint32_t word = 0;
        std::memcpy(&word, p, 4);
        EXPECT_EQ(word >> 24, 255u);
        EXPECT_EQ((word >> 16) & 0xFF, q[0]);
        break;
      }
    }
    // The setting is ignored once decoded, and a region partly outside leaves the rest zero.
    h->setColorspace(FastJpegScaler::kGrey);
    EXPECT_EQ(h->getColorspace(), c.colorspace);
    // The picture is 64 wide, so column 63 is its last one and the second requested pixel lies
    // outside.
    unsigned char* edge = h->getPixels(63, 0, 2, 1);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge[c.bytes], 0);
    FastJpegScaler::freePixels(edge);
    FastJpegScaler::freePixels(px);
  }
  FastJpegScaler::freePixels(rgb);
  Handle other = open(jpeg);
  other->setColorspace(FastJpegScaler::kBGR);
  // getPixelsAsRgb8 does not convert: with the handle set to BGR it returns null.
  EXPECT_EQ(other->getPixelsAsRgb8(0, 0, 1, 1), nullptr);
}

}  // namespace
}  // namespace Nelvor::Data
