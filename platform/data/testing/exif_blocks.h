// data/testing/exif_blocks.h: EXIF blocks and JPEGs that carry them, written by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Nelvor::Data::Testing {

// A small TIFF/EXIF writer: directories of entries, values that do not fit into 4 bytes placed
// after the directories, offsets counted from the TIFF header.
class TiffWriter {
 public:
  struct Entry {
    std::uint16_t tag;
    std::uint16_t format;
    std::uint32_t count;
    std::string data;  // raw value bytes, already in the file's byte order
    int link = -1;     // index of a directory whose offset is the value
  };
  explicit TiffWriter(bool little) : little_(little) {}

  std::string u16(std::uint16_t v) const {
    std::string s(2, '\0');
    s[little_ ? 0 : 1] = static_cast<char>(v & 0xFF);
    s[little_ ? 1 : 0] = static_cast<char>(v >> 8);
    return s;
  }
  std::string u32(std::uint32_t v) const {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[little_ ? i : 3 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  }
  Entry text(std::uint16_t tag, const std::string& t) const {
    return {tag, 2, static_cast<std::uint32_t>(t.size()), t};
  }
  Entry shortValue(std::uint16_t tag, std::uint16_t v) const {
    return {tag, 3, 1, u16(v) + std::string(2, '\0')};
  }
  Entry longValue(std::uint16_t tag, std::uint32_t v) const { return {tag, 4, 1, u32(v)}; }
  Entry rationals(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> rs,
                  std::uint16_t format = 5) const {
    std::string d;
    for (auto [n, m] : rs) d += u32(n) + u32(m);
    return {tag, format, static_cast<std::uint32_t>(rs.size()), d};
  }
  Entry link(std::uint16_t tag, int directory) const { return {tag, 4, 1, "", directory}; }

  // The TIFF data: header, then the directories in order, then their long values.
  std::string build(const std::vector<std::vector<Entry>>& dirs) const {
    std::vector<std::uint32_t> dirOffsets;
    std::uint32_t pos = 8;
    for (const auto& d : dirs) {
      dirOffsets.push_back(pos);
      pos += static_cast<std::uint32_t>(2 + d.size() * 12 + 4);
    }
    std::string tail;
    std::string body;
    for (const auto& d : dirs) {
      body += u16(static_cast<std::uint16_t>(d.size()));
      for (const Entry& e : d) {
        body += u16(e.tag) + u16(e.format) + u32(e.count);
        if (e.link >= 0) {
          body += u32(dirOffsets[static_cast<std::size_t>(e.link)]);
        } else if (e.data.size() <= 4) {
          body += e.data + std::string(4 - e.data.size(), '\0');
        } else {
          body += u32(pos + static_cast<std::uint32_t>(tail.size()));
          tail += e.data;
        }
      }
      body += u32(0);
    }
    return std::string(little_ ? "II" : "MM") + u16(42) + u32(8) + body + tail;
  }

 private:
  bool little_;
};

// The APP1 payload of a TIFF block.
inline std::string segment(const std::string& tiff) { return std::string("Exif\0\0", 6) + tiff; }

// A JPEG of SOI, the APP1 block, an empty scan and EOI.
inline std::string jpegWith(const std::string& exifSegment) {
  std::uint16_t length = static_cast<std::uint16_t>(exifSegment.size() + 2);
  std::string app1 = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
                     static_cast<char>(length & 0xFF) + exifSegment;
  return std::string("\xFF\xD8", 2) + app1 + std::string("\xFF\xDA\x00\x02\xFF\xD9", 6);
}

}  // namespace Nelvor::Data::Testing
