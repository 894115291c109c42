// data/exif_info.cpp: the bounds-checked EXIF (TIFF) directory reader.
#include "platform/data/exif_info.h"

namespace Nelvor::Data {

namespace {

// The TIFF data: starts 6 bytes into the EXIF block; offsets count from its start.
class TiffReader {
 public:
  TiffReader(const unsigned char* tiff, std::uint64_t size, bool little)
      : tiff_(tiff), size_(size), little_(little) {}

  // True when `count` bytes at `offset` lie inside the data (no wrap-around).
  bool fits(std::uint64_t offset, std::uint64_t count) const {
    return offset <= size_ && count <= size_ - offset;
  }
  std::uint16_t u16(const unsigned char* p) const {
    return little_ ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                   : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  }
  std::uint32_t u32(const unsigned char* p) const {
    return little_ ? (std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                      (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24))
                   : ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                      (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
  }
  const unsigned char* at(std::uint64_t offset) const { return tiff_ + offset; }
  std::uint64_t size() const { return size_; }

  // The rational at `offset` (false when its 8 bytes lie outside).
  bool rational(std::uint64_t offset, double& value) const {
    if (!fits(offset, 8)) return false;
    double numerator = u32(at(offset));
    double denominator = u32(at(offset + 4));
    value = denominator < 1e-20 ? 0.0 : numerator / denominator;
    return true;
  }
  // A directory (count, 12-byte entries, link) lies wholly inside the data.
  bool directoryFits(std::uint64_t offset) const {
    if (!fits(offset, 2)) return false;
    return fits(offset + 2, std::uint64_t{u16(at(offset))} * 12 + 4);
  }

 private:
  const unsigned char* tiff_;
  std::uint64_t size_;
  bool little_;
};

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t format = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;
  const unsigned char* field = nullptr;  // the 4-byte value field as stored
  std::uint8_t byte = 0;
  std::uint16_t shortValue = 0;
  std::string text;
  double rationalValue = 0.0;
};

Entry readEntry(const TiffReader& r, std::uint64_t offset) {
  Entry e;
  const unsigned char* p = r.at(offset);
  e.tag = r.u16(p);
  e.format = r.u16(p + 2);
  e.count = r.u32(p + 4);
  e.value = r.u32(p + 8);
  e.field = p + 8;
  switch (e.format) {
    case 1:
      e.byte = e.field[0];
      break;
    case 2:
      if (e.count > 4) {
        if (r.fits(e.value, e.count)) {
          e.text.assign(reinterpret_cast<const char*>(r.at(e.value)), e.count);
        }
      } else {
        e.text.assign(reinterpret_cast<const char*>(e.field), e.count);
      }
      break;
    case 3:
      e.shortValue = r.u16(e.field);
      break;
    case 4:
      break;
    case 5:
      r.rational(e.value, e.rationalValue);
      break;
    case 7:
    case 9:
    case 10:
      break;
    default:
      e.tag = 255;
      break;
  }
  return e;
}

template <typename F>
void forEachEntry(const TiffReader& r, std::uint64_t offset, F&& visit) {
  std::uint16_t count = r.u16(r.at(offset));
  for (std::uint32_t i = 0; i < count; ++i) visit(readEntry(r, offset + 2 + std::uint64_t{i} * 12));
}

// Latitude or longitude from the three rationals at the entry's offset; false when outside.
bool readCoordinate(const TiffReader& r, const Entry& e, EXIFInfo::Coordinate& parts,
                    double& decimal, std::uint8_t negative) {
  if (e.format != 5 || e.count != 3 || !r.fits(e.value, 24)) return false;
  r.rational(e.value, parts.degrees);
  r.rational(std::uint64_t{e.value} + 8, parts.minutes);
  r.rational(std::uint64_t{e.value} + 16, parts.seconds);
  decimal = parts.degrees + parts.minutes / 60 + parts.seconds / 3600;
  if (parts.direction == negative) decimal = -decimal;
  return true;
}

}  // namespace

void EXIFInfo::clear() {
  byteOrder = 0;
  imageDescription.clear();
  make.clear();
  model.clear();
  orientation = 0;
  bitsPerSample = 0;
  software.clear();
  dateTime.clear();
  dateTimeOriginal.clear();
  dateTimeDigitized.clear();
  subSecTimeOriginal.clear();
  rightsNotice.clear();
  exposureTime = 0;
  fNumber = 0;
  isoSpeedRatings = 0;
  shutterSpeedValue = 0;
  exposureBiasValue = 0;
  subjectDistance = 0;
  focalLength = 0;
  focalLengthIn35mm = 0;
  flash = 0;
  meteringMode = 0;
  imageWidth = 0;
  imageHeight = 0;
  gps = GeoLocation{};
}

int EXIFInfo::parseFrom(const unsigned char* data, std::uint32_t length) {
  if (!data || length <= 3) return EXIF_NOT_FOUND;
  if (data[0] != 0xFF || data[1] != 0xD8 || data[length - 2] != 0xFF || data[length - 1] != 0xD9) {
    return EXIF_NOT_JPEG;
  }
  clear();
  std::uint64_t i = 0;
  while (i + 1 < length && !(data[i] == 0xFF && data[i + 1] == 0xE1)) ++i;
  if (i + 1 >= length || i + 4 > length) return EXIF_NOT_FOUND;
  std::uint64_t section = (std::uint64_t{data[i + 2]} << 8) | data[i + 3];
  if (i + 2 + section > length || section < 16) return EXIF_CORRUPT;
  return parseFromEXIFSegment(data + i + 4, static_cast<std::uint32_t>(length - i - 4));
}

int EXIFInfo::parseFrom(const std::string& data) {
  if (data.size() > UINT32_MAX) return EXIF_CORRUPT;
  return parseFrom(reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<std::uint32_t>(data.size()));
}

int EXIFInfo::parseFromEXIFSegment(const unsigned char* data, std::uint32_t length) {
  static const unsigned char kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (!data || length < 6) return EXIF_NOT_FOUND;
  for (int k = 0; k < 6; ++k) {
    if (data[k] != kExifId[k]) return EXIF_NOT_FOUND;
  }
  if (length <= 13) return EXIF_CORRUPT;
  bool little = false;
  if (data[6] == 'I' && data[7] == 'I') {
    little = true;
    byteOrder = 1;
  } else if (data[6] == 'M' && data[7] == 'M') {
    byteOrder = 0;
  } else {
    return EXIF_BAD_BYTE_ORDER;
  }
  TiffReader r(data + 6, length - 6u, little);
  if (r.u16(r.at(2)) != 42) return EXIF_CORRUPT;
  std::uint64_t ifd0 = r.u32(r.at(4));
  if (!r.directoryFits(ifd0)) return EXIF_CORRUPT;

  std::uint64_t exifOffset = 0;
  std::uint64_t gpsOffset = 0;
  forEachEntry(r, ifd0, [&](const Entry& e) {
    switch (e.tag) {
      case 270:
        if (e.format == 2) imageDescription = e.text;
        break;
      case 271:
        if (e.format == 2) make = e.text;
        break;
      case 272:
        if (e.format == 2) model = e.text;
        break;
      case 305:
        if (e.format == 2) software = e.text;
        break;
      case 306:
        if (e.format == 2) dateTime = e.text;
        break;
      case 33432:
        if (e.format == 2) rightsNotice = e.text;
        break;
      case 258:
        if (e.format == 3) bitsPerSample = e.shortValue;
        break;
      case 274:
        if (e.format == 3) orientation = e.shortValue;
        break;
      case 34665:
        exifOffset = e.value;
        break;
      case 34853:
        gpsOffset = e.value;
        break;
      default:
        break;
    }
  });

  if (exifOffset && r.fits(exifOffset, 4)) {
    if (!r.directoryFits(exifOffset)) return EXIF_CORRUPT;
    forEachEntry(r, exifOffset, [&](const Entry& e) {
      auto rational = [&](double& field) {
        if (e.format == 5) field = e.rationalValue;
      };
      auto shortField = [&](std::uint16_t& field) {
        if (e.format == 3) field = e.shortValue;
      };
      auto textField = [&](std::string& field) {
        if (e.format == 2) field = e.text;
      };
      switch (e.tag) {
        case 33434:
          rational(exposureTime);
          break;
        case 33437:
          rational(fNumber);
          break;
        case 37377:
          rational(shutterSpeedValue);
          break;
        case 37380:
          rational(exposureBiasValue);
          break;
        case 37382:
          rational(subjectDistance);
          break;
        case 37386:
          rational(focalLength);
          break;
        case 34855:
          shortField(isoSpeedRatings);
          break;
        case 37383:
          shortField(meteringMode);
          break;
        case 41989:
          shortField(focalLengthIn35mm);
          break;
        case 37385:
          if (e.format == 3) {
            flash = (e.field[0] | e.field[1] | e.field[2] | e.field[3]) != 0 ? 1 : 0;
          }
          break;
        case 40962:
          if (e.format == 4) imageWidth = e.value;
          if (e.format == 3) imageWidth = e.shortValue;
          break;
        case 40963:
          if (e.format == 4) imageHeight = e.value;
          if (e.format == 3) imageHeight = e.shortValue;
          break;
        case 36867:
          textField(dateTimeOriginal);
          break;
        case 36868:
          textField(dateTimeDigitized);
          break;
        case 37521:
          textField(subSecTimeOriginal);
          break;
        default:
          break;
      }
    });
  }

  if (!gpsOffset || !r.fits(gpsOffset, 4)) return EXIF_OK;
  if (!r.directoryFits(gpsOffset)) return EXIF_CORRUPT;
  forEachEntry(r, gpsOffset, [&](const Entry& e) {
    switch (e.tag) {
      case 1:
        gps.latitudeParts.direction = e.field[0];
        if (e.field[0] == 'S') gps.latitude = -gps.latitude;
        break;
      case 2:
        readCoordinate(r, e, gps.latitudeParts, gps.latitude, 'S');
        break;
      case 3:
        gps.longitudeParts.direction = e.field[0];
        if (e.field[0] == 'W') gps.longitude = -gps.longitude;
        break;
      case 4:
        readCoordinate(r, e, gps.longitudeParts, gps.longitude, 'W');
        break;
      case 5:
        gps.altitudeRef = e.field[0];
        if (e.field[0] == 1) gps.altitude = -gps.altitude;
        break;
      case 6:
        if (e.format == 5 && r.fits(e.value, 8)) {
          r.rational(e.value, gps.altitude);
          if (gps.altitudeRef == 1) gps.altitude = -gps.altitude;
        }
        break;
      default:
        break;
    }
  });
  return EXIF_OK;
}

}  // namespace Nelvor::Data
