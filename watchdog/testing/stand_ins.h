// watchdog/testing/stand_ins.h: stand-ins of the outside programs of the server stack.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace Harbex::testing {

// The process tool pv.exe: whatever its arguments, it ends (SIGKILL) only the httpd.exe
// stand-ins (sleeper copies) recorded beside it that still run that copy.
inline constexpr char kProcessToolScript[] = R"sh(#!/bin/sh
dir=$(dirname "$0")
for f in "$dir"/httpd.exe.*.run; do
  [ -e "$f" ] || continue
  pid=${f##*/httpd.exe.}; pid=${pid%.run}
  [ "$(readlink /proc/$pid/exe 2>/dev/null)" = "$dir/httpd.exe" ] && kill -9 "$pid"
done
exit 0
)sh";

// php.exe: the PHP CLI without php.ini.
inline constexpr char kPhpScript[] = "#!/bin/sh\nexec php -n \"$@\"\n";

// Writes an executable script.
inline void writeProgram(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace Harbex::testing
