// bench/ntfs/lines.h: reads the benchmark's list files (one path or account a line).
#pragma once

#include <fstream>
#include <string>
#include <vector>

inline std::vector<std::string> ReadLines(const char* file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}
