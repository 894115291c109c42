// os/testing/program_resources.h: what a built Windows program carries besides its code, read
// back from its file for tests (Windows builds only).
//
// ReadProgramResources loads the program as a data file (never run, any processor
// architecture) and reads its resources: every application manifest (RT_MANIFEST) by name,
// the icon group names in the order the file keeps them (named ones sorted first, then
// numbered ones as "#<id>"), and from its headers the machine and subsystem. A file that
// cannot be read fails the running test and gives nullopt.
//
// Thread-safety: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hx::os::testing {

struct ProgramResources {
  std::map<std::string, std::string> manifests;  // "#1" -> the manifest's text
  std::vector<std::string> icon_groups;
  std::uint16_t machine = 0;    // IMAGE_FILE_MACHINE_I386, _AMD64
  std::uint16_t subsystem = 0;  // IMAGE_SUBSYSTEM_WINDOWS_GUI, _CUI
};

std::optional<ProgramResources> ReadProgramResources(const std::string& path);

// The value of `attribute` in the first element `element` of an XML text (empty when there is
// none), or the text inside that element when `attribute` is empty.
std::string XmlValue(const std::string& xml, const std::string& element,
                     const std::string& attribute = "");

}  // namespace hx::os::testing
