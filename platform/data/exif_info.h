// data/exif_info.h: the camera facts of a JPEG's EXIF block.
//
// A plain value filled by parseFrom from a whole JPEG in memory, or by parseFromEXIFSegment from
// the APP1 block's "Exif" identifier on. Every read is bounds-checked against the bytes handed
// over; failures are result codes, nothing is thrown or logged and the bytes are never changed.
#pragma once

#include <cstdint>
#include <string>

namespace Nelvor::Data {

constexpr int EXIF_OK = 0;
constexpr int EXIF_NOT_JPEG = 1982;
constexpr int EXIF_NOT_FOUND = 1983;
constexpr int EXIF_BAD_BYTE_ORDER = 1984;
constexpr int EXIF_CORRUPT = 1985;

class EXIFInfo {
 public:
  EXIFInfo() { clear(); }

  int parseFrom(const unsigned char* data, std::uint32_t length);
  int parseFrom(const std::string& data);
  int parseFromEXIFSegment(const unsigned char* data, std::uint32_t length);
  void clear();

  struct Coordinate {
    double degrees;
    double minutes;
    double seconds;
    std::uint8_t direction;
  };
  struct GeoLocation {
    double latitude;
    double longitude;
    double altitude;
    std::uint8_t altitudeRef;
    Coordinate latitudeParts;
    Coordinate longitudeParts;
  };

  std::uint8_t byteOrder;
  std::string imageDescription;
  std::string make;
  std::string model;
  std::uint16_t orientation;
  std::uint16_t bitsPerSample;
  std::string software;
  std::string dateTime;
  std::string dateTimeOriginal;
  std::string dateTimeDigitized;
  std::string subSecTimeOriginal;
  std::string rightsNotice;
  double exposureTime;
  double fNumber;
  std::uint16_t isoSpeedRatings;
  double shutterSpeedValue;
  double exposureBiasValue;
  double subjectDistance;
  double focalLength;
  std::uint16_t focalLengthIn35mm;
  std::uint8_t flash;
  std::uint16_t meteringMode;
  std::uint32_t imageWidth;
  std::uint32_t imageHeight;
  GeoLocation gps;
};

}  // namespace Nelvor::Data
