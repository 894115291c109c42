// os/program_names.cpp
#include "os/program_names.h"

#include <strings.h>

#include "pkg/winpath/winpath.h"

namespace hx::os {

#ifndef _WIN32
namespace {

struct Renamed {
  std::string_view windows;
  std::string_view native;
};

// The Windows column is matched without regard to case, while the native column is returned
// exactly as spelled here.
constexpr Renamed kPrograms[] = {
    {"HX-NSS_Maestro.exe", "maestro"},
    {"HX-EventsApi.exe", "messenger"},
    {"HX-Orchestrator.exe", "HX-Orchestrator"},
    {"hx-setup-cli.exe", "hx-setup-cli"},
    {"hxsched.exe", "hxsched"},
    {"hxntfs.exe", "hxntfs"},
};

// The sizes are compared first because strncasecmp looks at a.size() characters only: without
// that, "hxsched.exe" would match "hxsched.exe.bak".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace
#endif

std::string NativeProgramName(std::string_view windows_name) {
#ifndef _WIN32  // on Windows the programs are built under their Windows names
  for (const auto& p : kPrograms) {
    if (SameName(p.windows, windows_name)) return std::string(p.native);
  }
#endif
  return std::string(windows_name);
}

std::string NativeProgramPath(std::string_view windows_path) {
  std::string native = hx::winpath::ToNative(windows_path);
  const auto slash = native.rfind('/');
  // Start of the last name: 0 for a bare name, and the end of the text for "tools/", whose empty
  // last name then stays empty.
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return native.substr(0, start) + NativeProgramName(std::string_view(native).substr(start));
}

}  // namespace hx::os
