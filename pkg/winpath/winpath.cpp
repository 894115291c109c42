/*
 * Handles Windows path texts by first measuring the volume part and then working only on what
 * follows it. VolumeLength is the base for Clean, IsRoot, Dir and Base, so a change in what counts
 * as a volume reaches all four. The functions that return string_view point into the caller's
 * text, which must outlive the result.
 */
#include "pkg/winpath/winpath.h"

#include <algorithm>

namespace hx::winpath {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume part, accepting "/" as well as "\".
std::size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == ':') return 2;
  // \\server\share: two separators, a server name, a separator, a share name.
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2])) {
    // Index 2 is already known to be part of the server name. For \\s\sh\a the server ends at 3,
    // the share runs from 4 to 6, and the length is 6.
    std::size_t i = 3;
    while (i < p.size() && !IsSep(p[i])) ++i;
    // Without a share name there is no volume: \\server gives 0, and Clean then treats it as a
    // plain rooted path, \server.
    if (i + 1 < p.size() && !IsSep(p[i + 1])) {
      std::size_t j = i + 1;
      while (j < p.size() && !IsSep(p[j])) ++j;
      return j;
    }
  }
  return 0;
}

}  // namespace

std::string_view VolumeName(std::string_view path) { return path.substr(0, VolumeLength(path)); }

std::string Clean(std::string_view path) {
  const std::size_t vlen = VolumeLength(path);
  std::string vol(path.substr(0, vlen));
  std::replace(vol.begin(), vol.end(), '/', '\\');
  std::string_view rest = path.substr(vlen);
  // A drive is exactly 2 long and a share at least 5, so this picks out shares, which count as
  // rooted even with nothing after them.
  const bool unc = vlen > 2;
  const bool rooted = unc || (!rest.empty() && IsSep(rest[0]));

  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    std::string_view name = rest.substr(i, j - i);
    i = j;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // A kept ".." must not be cancelled by the next one: ..\.. stays as it is, while a\..\..\b
      // drops a, keeps the second ".." and gives ..\b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(name);
      }
      continue;
    }
    parts.push_back(name);
  }

  std::string out = vol;
  // A bare C: becomes C:\, but C:a has a name and no separator, so it stays C:a.
  if (rooted || (vlen == 2 && parts.empty())) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return std::string(1, '.');
  // A relative path whose first name reads as a drive ("a\..\C:") keeps a ".\" before it, or
  // it would turn into that drive.
  if (vlen == 0 && !rooted && VolumeLength(out) == 2) out.insert(0, ".\\");
  return out;
}

bool IsRoot(std::string_view path) {
  const std::size_t vlen = VolumeLength(path);
  std::string_view rest = path.substr(vlen);
  if (vlen == 0) return rest.size() == 1 && IsSep(rest[0]);
  return rest.empty() || (rest.size() == 1 && IsSep(rest[0]));
}

std::string Dir(std::string_view path) {
  const std::size_t vlen = VolumeLength(path);
  std::size_t last = path.size();
  while (last > vlen && !IsSep(path[last - 1])) --last;
  std::string_view dir = path.substr(0, last);
  if (dir.empty()) return ".";
  return Clean(dir);
}

std::string_view Base(std::string_view path) {
  if (IsRoot(path)) return path;
  while (path.size() > 1 && IsSep(path.back())) path.remove_suffix(1);
  const std::size_t vlen = VolumeLength(path);
  std::size_t i = path.size();
  while (i > vlen && !IsSep(path[i - 1])) --i;
  return path.substr(i);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir still gets a separator: Join("", "a") is \a.
  if (out.empty() || out.back() != '\\') out += '\\';
  out += name;
  return out;
}

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = path.find('\\', start);
    if (pos == std::string_view::npos) {
      // The text after the last separator is added even when empty, so n separators always give n
      // + 1 parts.
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string ToNative(std::string_view path) {
  std::string out(path);
#ifndef _WIN32
  std::replace(out.begin(), out.end(), '\\', '/');
#endif
  return out;
}

std::string FromNative(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace hx::winpath
