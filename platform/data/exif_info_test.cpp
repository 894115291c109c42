#include "platform/data/exif_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/data/testing/exif_blocks.h"

namespace Nelvor::Data {
namespace {

using Testing::jpegWith;
using Testing::segment;
using Testing::TiffWriter;

std::string camera(bool little, char latRef = 'N') {
  TiffWriter w(little);
  return w.build({
      {w.text(271, std::string("XY\0", 3)), w.text(272, std::string("Model 7\0", 8)),
       w.shortValue(274, 6), w.shortValue(258, 8), w.text(306, "2024:05:06 07:08:09"),
       w.text(33432, "(c) someone"), w.link(34665, 1), w.link(34853, 2)},
      {w.rationals(33434, {{1, 250}}), w.rationals(33437, {{28, 10}}), w.shortValue(34855, 400),
       w.rationals(37377, {{8, 1}}), w.rationals(37380, {{1, 3}}, 10),
       w.rationals(37386, {{50, 1}}), w.shortValue(37385, 16), w.shortValue(37383, 5),
       w.longValue(40962, 4000), w.shortValue(40963, 3000), w.shortValue(41989, 75),
       w.text(36867, "2024:05:06 07:08:09"), w.text(37521, "42")},
      {w.text(1, std::string(1, latRef) + '\0'),
       w.rationals(2, {{48, 1}, {51, 1}, {295, 10}}),
       w.text(3, std::string("E\0", 2)),
       w.rationals(4, {{2, 1}, {17, 1}, {40, 1}}),
       {5, 1, 1, std::string(1, '\1')},
       w.rationals(6, {{35, 1}})},
  });
}

TEST(EXIFInfo, ReadsBothByteOrdersAlike) {
  EXIFInfo little;
  EXIFInfo big;
  ASSERT_EQ(little.parseFrom(jpegWith(segment(camera(true)))), EXIF_OK);
  ASSERT_EQ(big.parseFrom(jpegWith(segment(camera(false)))), EXIF_OK);
  EXPECT_EQ(little.byteOrder, 1);
  EXPECT_EQ(big.byteOrder, 0);
  for (const EXIFInfo* e : {&little, &big}) {
    EXPECT_EQ(e->make, std::string("XY\0", 3));  // kept with its zero byte
    EXPECT_EQ(e->model, std::string("Model 7\0", 8));
    EXPECT_EQ(e->orientation, 6);
    EXPECT_EQ(e->bitsPerSample, 8);
    EXPECT_EQ(e->dateTime, "2024:05:06 07:08:09");
    EXPECT_EQ(e->rightsNotice, "(c) someone");
    EXPECT_DOUBLE_EQ(e->exposureTime, 1.0 / 250);
    EXPECT_DOUBLE_EQ(e->fNumber, 2.8);
    EXPECT_EQ(e->isoSpeedRatings, 400);
    EXPECT_DOUBLE_EQ(e->shutterSpeedValue, 8);
    EXPECT_DOUBLE_EQ(e->exposureBiasValue, 0);  // signed rationals are not read
    EXPECT_DOUBLE_EQ(e->focalLength, 50);
    EXPECT_EQ(e->flash, 1);  // 16: not fired, still set
    EXPECT_EQ(e->meteringMode, 5);
    EXPECT_EQ(e->imageWidth, 4000u);
    EXPECT_EQ(e->imageHeight, 3000u);
    EXPECT_EQ(e->focalLengthIn35mm, 75);
    EXPECT_EQ(e->dateTimeOriginal, "2024:05:06 07:08:09");
    EXPECT_EQ(e->subSecTimeOriginal, "42");
    EXPECT_NEAR(e->gps.latitude, 48.858194, 1e-6);
    EXPECT_EQ(e->gps.latitudeParts.direction, 'N');
    EXPECT_DOUBLE_EQ(e->gps.latitudeParts.seconds, 29.5);
    EXPECT_NEAR(e->gps.longitude, 2.294444, 1e-6);
    EXPECT_EQ(e->gps.altitudeRef, 1);
    EXPECT_DOUBLE_EQ(e->gps.altitude, -35);
  }
  EXIFInfo south;
  ASSERT_EQ(south.parseFrom(jpegWith(segment(camera(true, 'S')))), EXIF_OK);
  EXPECT_NEAR(south.gps.latitude, -48.858194, 1e-6);
}

TEST(EXIFInfo, ReferenceBeforeOrAfterItsCoordinate) {
  TiffWriter w(true);
  auto build = [&](bool refFirst) {
    std::vector<TiffWriter::Entry> gps;
    auto ref = w.text(3, std::string("W\0", 2));
    auto lon = w.rationals(4, {{10, 1}, {30, 1}, {0, 1}});
    if (refFirst) {
      gps = {ref, lon};
    } else {
      gps = {lon, ref};
    }
    return segment(w.build({{w.link(34853, 1)}, gps}));
  };
  for (bool refFirst : {true, false}) {
    EXIFInfo e;
    std::string s = build(refFirst);
    ASSERT_EQ(e.parseFromEXIFSegment(reinterpret_cast<const unsigned char*>(s.data()),
                                     static_cast<std::uint32_t>(s.size())),
              EXIF_OK);
    EXPECT_DOUBLE_EQ(e.gps.longitude, -10.5) << refFirst;
  }
}

TEST(EXIFInfo, ResultCodes) {
  TiffWriter le(true);
  std::string good = segment(camera(true));
  std::string noExif = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) +
                       std::string("\xFF\xD9", 2);
  std::string trailing = jpegWith(good) + "xx";
  std::string badOrder =
      jpegWith(std::string("Exif\0\0", 6) + "XX" + le.u16(42) + le.u32(8) + std::string(20, '\0'));
  std::string bad42 =
      jpegWith(std::string("Exif\0\0", 6) + "II" + le.u16(41) + le.u32(8) + std::string(20, '\0'));
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  const Case cases[] = {
      {"three bytes", std::string("\xFF\xD8\xFF", 3), EXIF_NOT_FOUND},
      {"empty", std::string(), EXIF_NOT_FOUND},
      {"no exif", noExif, EXIF_NOT_FOUND},
      {"trailing bytes", trailing, EXIF_NOT_JPEG},
      {"not a jpeg", std::string("GIF89a....."), EXIF_NOT_JPEG},
      {"bad byte order", badOrder, EXIF_BAD_BYTE_ORDER},
      {"not 42", bad42, EXIF_CORRUPT},
  };
  for (const Case& c : cases) {
    EXIFInfo e;
    EXPECT_EQ(e.parseFrom(c.bytes), c.code) << c.name;
  }
}

// Corrupt offsets and counts: each patch of the little-endian TIFF data.
TEST(EXIFInfo, CorruptOffsetsAndCounts) {
  TiffWriter w(true);
  struct Case {
    const char* name;
    std::string tiff;
    int code;
  };
  std::string header = "II" + w.u16(42);
  std::vector<Case> cases = {
      {"ifd0 past the end", header + w.u32(1000) + std::string(8, '\0'), EXIF_CORRUPT},
      {"ifd0 near 2^32", header + w.u32(0xFFFFFFF8u) + std::string(8, '\0'), EXIF_CORRUPT},
      {"ifd0 count too large", header + w.u32(8) + w.u16(500) + std::string(20, '\0'),
       EXIF_CORRUPT},
      {"exif ifd runs past the end",
       w.build({{w.longValue(34665, 0)}}).substr(0, 8) + w.u16(1) + w.u16(34665) + w.u16(4) +
           w.u32(1) + w.u32(26) + w.u32(0) + w.u16(40) + std::string(2, '\0'),
       EXIF_CORRUPT},
      {"exif ifd with fewer than 4 bytes behind it",
       header + w.u32(8) + w.u16(1) + w.u16(34665) + w.u16(4) + w.u32(1) + w.u32(25) + w.u32(0) +
           std::string(2, '\0'),
       EXIF_OK},
      {"gps ifd runs past the end",
       header + w.u32(8) + w.u16(1) + w.u16(34853) + w.u16(4) + w.u32(1) + w.u32(26) + w.u32(0) +
           w.u16(9) + std::string(4, '\0'),
       EXIF_CORRUPT},
      {"gps offset near 2^32",
       header + w.u32(8) + w.u16(1) + w.u16(34853) + w.u16(4) + w.u32(1) + w.u32(0xFFFFFFFEu) +
           w.u32(0),
       EXIF_OK},
      {"text past the end",
       header + w.u32(8) + w.u16(1) + w.u16(271) + w.u16(2) + w.u32(0xFFFFFFF0u) + w.u32(20) +
           w.u32(0),
       EXIF_OK},
      {"rational past the end", w.build({{w.link(34665, 1)}, {{33434, 5, 1, w.u32(0xFFFFFFFCu)}}}),
       EXIF_OK},
      {"gps rationals past the end", w.build({{w.link(34853, 1)}, {{2, 5, 3, w.u32(60)}}}),
       EXIF_OK},
      {"unknown format", w.build({{{271, 99, 1, "ab"}}}), EXIF_OK},
  };
  for (const Case& c : cases) {
    std::string s = segment(c.tiff);
    EXIFInfo e;
    EXPECT_EQ(e.parseFromEXIFSegment(reinterpret_cast<const unsigned char*>(s.data()),
                                     static_cast<std::uint32_t>(s.size())),
              c.code)
        << c.name;
    EXPECT_TRUE(e.make.empty()) << c.name;
    EXPECT_EQ(e.exposureTime, 0) << c.name;
    EXPECT_EQ(e.gps.latitude, 0) << c.name;
  }
  // Segment-level checks.
  EXIFInfo e;
  std::string shortSeg = segment("II*");
  EXPECT_EQ(e.parseFromEXIFSegment(reinterpret_cast<const unsigned char*>(shortSeg.data()),
                                   static_cast<std::uint32_t>(shortSeg.size())),
            EXIF_CORRUPT);
  EXPECT_EQ(e.parseFromEXIFSegment(reinterpret_cast<const unsigned char*>("Exif\0"), 5),
            EXIF_NOT_FOUND);
  EXPECT_EQ(e.parseFromEXIFSegment(reinterpret_cast<const unsigned char*>("Exix\0\0........"), 15),
            EXIF_NOT_FOUND);
  // A section length that runs past the data, or below 16.
  std::string tooLong = jpegWith(segment(camera(true)));
  tooLong[4] = static_cast<char>(0x7F);
  EXPECT_EQ(e.parseFrom(tooLong), EXIF_CORRUPT);
  std::string tooShort = jpegWith(segment(camera(true)));
  tooShort[4] = 0;
  tooShort[5] = 15;
  EXPECT_EQ(e.parseFrom(tooShort), EXIF_CORRUPT);
}

TEST(EXIFInfo, SecondSegmentKeepsWhatItDoesNotSet) {
  TiffWriter w(false);
  std::string first = segment(w.build({{w.text(271, "Maker"), w.text(272, "First")}}));
  std::string second = segment(w.build({{w.text(272, "Second")}}));
  EXIFInfo e;
  for (const std::string& s : {first, second}) {
    ASSERT_EQ(e.parseFromEXIFSegment(reinterpret_cast<const unsigned char*>(s.data()),
                                     static_cast<std::uint32_t>(s.size())),
              EXIF_OK);
  }
  EXPECT_EQ(e.make, "Maker");
  EXPECT_EQ(e.model, "Second");
  e.clear();
  EXPECT_TRUE(e.make.empty());
  EXIFInfo copy = e;
  EXPECT_EQ(copy.model, "");
}

}  // namespace
}  // namespace Nelvor::Data
