// pkg/fuzzing/bson_input.h: a fuzz input taken as one BSON document, as the MongoDB driver hands
// one to its reader.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>

namespace hx::fuzz {

// False for bytes that the driver refuses before a reader sees them; else `doc` reads them in
// place (they must outlive it).
inline bool ReadBson(const std::uint8_t* data, std::size_t size, bson_t& doc) {
  return bson_init_static(&doc, data, size) && bson_validate(&doc, BSON_VALIDATE_NONE, nullptr);
}

}  // namespace hx::fuzz
