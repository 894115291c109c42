// pkg/fuzzing/input_file.h: a fuzz input written as a file, for a reader that takes a file's name.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace hx::fuzz {

// Writes the input over the file <temp folder>/hx_<stem>_fuzz.<pid><suffix>, one per process and
// stem, and returns its name.
inline std::string WriteInputFile(const std::string& stem, const std::string& suffix,
                                  const std::uint8_t* data, std::size_t size) {
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("hx_" + stem + "_fuzz." + std::to_string(::getpid()) + suffix))
                               .string();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return file;
}

}  // namespace hx::fuzz
