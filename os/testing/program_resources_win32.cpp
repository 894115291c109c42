/*
 * Reads a Windows program file in two passes: the machine and subsystem from its raw bytes, then
 * the resources through a module loaded as data. Names collects resource names by way of the
 * AddName callback, with numbered ones turned into "#<id>"; ReadProgramResources turns these back
 * into ids to look up each manifest. XmlValue is a plain text search, not an XML parser.
 */
#include "os/testing/program_resources.h"

#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "os/win32_util.h"

namespace hx::os::testing {
namespace {

std::string ResourceName(const wchar_t* name) {
  // A numbered resource carries its id in the pointer value itself, which must not be
  // dereferenced.
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(name));
  return win32::Utf8(name);
}

// `names` is the address of the vector in Names, passed through as an integer. Returning TRUE
// keeps the enumeration going.
BOOL CALLBACK AddName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
  reinterpret_cast<std::vector<std::string>*>(names)->push_back(ResourceName(name));
  return TRUE;
}

std::vector<std::string> Names(HMODULE module, const wchar_t* type) {
  std::vector<std::string> names;
  ::EnumResourceNamesW(module, type, AddName, reinterpret_cast<LONG_PTR>(&names));
  return names;
}

}  // namespace

std::optional<ProgramResources> ReadProgramResources(const std::string& path) {
  ProgramResources out;
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  IMAGE_DOS_HEADER dos{};
  if (bytes.size() < sizeof dos) {
    ADD_FAILURE() << "cannot read " << path;
    return std::nullopt;
  }
  std::memcpy(&dos, bytes.data(), sizeof dos);
  IMAGE_FILE_HEADER header{};
  // e_lfanew points at the PE signature, whose 4 bytes come before the file header. With e_lfanew
  // 128 the header is at 132 and, being 20 bytes long, puts the subsystem at 220; the check below
  // then asks for 222 bytes.
  const std::size_t at = static_cast<std::size_t>(dos.e_lfanew) + 4;
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || bytes.size() < at + sizeof header + 70) {
    ADD_FAILURE() << path << " is no PE file";
    return std::nullopt;
  }
  std::memcpy(&header, bytes.data() + at, sizeof header);
  out.machine = header.Machine;
  // The subsystem lies at the same offset (68) in the 32-bit and the 64-bit optional header.
  std::memcpy(&out.subsystem, bytes.data() + at + sizeof header + 68, sizeof out.subsystem);

  HMODULE module = ::LoadLibraryExW(win32::NativePath(path).c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    ADD_FAILURE() << win32::LastError("LoadLibraryExW " + path).message();
    return std::nullopt;
  }
  out.icon_groups = Names(module, RT_GROUP_ICON);
  for (const std::string& name : Names(module, RT_MANIFEST)) {
    // Declared outside the branch because `id` points into it until FindResourceW has run.
    std::wstring text_name;
    const wchar_t* id = nullptr;
    if (name.starts_with('#')) {
      id = MAKEINTRESOURCEW(std::stoi(name.substr(1)));
    } else {
      text_name = win32::Wide(name);
      id = text_name.c_str();
    }
    HRSRC found = ::FindResourceW(module, id, RT_MANIFEST);
    HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (data == nullptr) {
      ADD_FAILURE() << "cannot load manifest " << name << " of " << path;
      continue;
    }
    // The bytes lie in the loaded module, so they are copied before FreeLibrary. Their length
    // comes from SizeofResource, not from a terminator.
    out.manifests[name] =
        std::string(static_cast<const char*>(data), ::SizeofResource(module, found));
  }
  ::FreeLibrary(module);
  return out;
}

std::string XmlValue(const std::string& xml, const std::string& element,
                     const std::string& attribute) {
  const std::size_t open = xml.find("<" + element);
  if (open == std::string::npos) return "";
  const std::size_t end = xml.find('>', open);
  if (attribute.empty()) {
    // In "<x>hi</x>" `end` is 2 and `close` is 5, which gives the 2 characters from index 3.
    const std::size_t close = xml.find("</" + element, end);
    return close == std::string::npos ? "" : xml.substr(end + 1, close - end - 1);
  }
  // The leading blank keeps "name" from matching inside "typename".
  const std::string key = " " + attribute + "=\"";
  const std::size_t at = xml.find(key, open);
  // A match behind the closing ">" belongs to later text, not to this element.
  if (at == std::string::npos || at > end) return "";
  const std::size_t from = at + key.size();
  return xml.substr(from, xml.find('"', from) - from);
}

}  // namespace hx::os::testing
