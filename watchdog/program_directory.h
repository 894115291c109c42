// watchdog/program_directory.h: the program's own directory and the process's current one.
#pragma once

#include <string>

namespace Harbex {

// A copy of `path` with `separator` appended, also when it already ends with one.
std::string appendSeparator(const std::string& path, char separator);
// The directory of the running program's file.
std::string getProgramDirectory();
// Makes `path` the process's current directory; whether it could.
bool setWorkingDirectory(const std::string& path);
// getProgramDirectory, made the current directory; returns it.
std::string enterProgramDirectory();

}  // namespace Harbex
