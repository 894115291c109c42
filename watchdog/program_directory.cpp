/*
 * Finds the running program's folder and changes the current one through the system facility in
 * use, which a test may replace.
 */
#include "watchdog/program_directory.h"

#include "watchdog/process_helpers.h"

namespace Harbex {

std::string appendSeparator(const std::string& path, char separator) { return path + separator; }

std::string getProgramDirectory() {
  auto folder = currentFacilities().system->ProgramFolder();
  return folder ? *folder : std::string();
}

bool setWorkingDirectory(const std::string& path) {
  return currentFacilities().system->SetWorkingFolder(path).has_value();
}

std::string enterProgramDirectory() {
  std::string dir = getProgramDirectory();
  // Whether the change worked is dropped; the folder is returned either way.
  setWorkingDirectory(dir);
  return dir;
}

}  // namespace Harbex
