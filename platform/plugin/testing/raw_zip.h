// plugin/testing/raw_zip.h: zip archives written byte by byte (stored members), so that a test
// can name an entry in ways a zip library would refuse to write (".." pieces, absolute names).
#pragma once

#include <Poco/Checksum.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/compat/compat.h"

namespace hx::testing {

inline void writeRawZip(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, central;
  auto u16 = [](std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(s, static_cast<std::uint16_t>(v >> 16));
  };
  for (const auto& [name, data] : members) {
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    crc.update(data);
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, 0);  // stored
    u16(out, 0);
    u16(out, 0x21);
    u32(out, crc.checksum());
    u32(out, static_cast<std::uint32_t>(data.size()));
    u32(out, static_cast<std::uint32_t>(data.size()));
    u16(out, static_cast<std::uint16_t>(name.size()));
    u16(out, 0);
    out += name;
    out += data;

    u32(central, 0x02014b50);
    u16(central, 20);
    u16(central, 20);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc.checksum());
    u32(central, static_cast<std::uint32_t>(data.size()));
    u32(central, static_cast<std::uint32_t>(data.size()));
    u16(central, static_cast<std::uint16_t>(name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += name;
  }
  const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint16_t>(members.size()));
  u16(out, static_cast<std::uint16_t>(members.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, centralOffset);
  u16(out, 0);
  std::ofstream(hx::compat::Utf8Path(path), std::ios::binary) << out;
}

}  // namespace hx::testing
