// pkg/winpath/winpath.h: Windows-form path texts as pure functions.
//
// The scanner keeps full paths in the system's Windows form: "\" as separator, a share root
// written \\server\share, a drive root C:\. Paths are compared as exact strings, so every path
// that enters a store or a message goes through Clean first. Only where a path touches the file
// system does ToNative turn it into this machine's form (on POSIX: every "\" becomes "/"), and
// FromNative turns a native path into the Windows form.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hx::winpath {

// The volume part: "\\server\share" of a share path, "C:" of a drive path, empty otherwise.
std::string_view VolumeName(std::string_view path);

// Lexically cleaned form: "/" becomes "\", repeated separators collapse (the two leading ones of
// a share path stay), "." and ".." are resolved (".." never climbs above a root), no trailing
// separator except on a root: \\server\share\, C:\ and \ keep one. Empty gives ".". A relative
// path whose first name reads as a drive keeps ".\" before it (".\C:" stays as it is).
std::string Clean(std::string_view path);

// True for \\server\share\ (or without the last "\"), C:\, C: and \.
bool IsRoot(std::string_view path);

// The directory part of a cleaned path: everything before its last name, cleaned. A root is its
// own directory: Dir("\\\\s\\sh\\") is "\\\\s\\sh\\", Dir("C:\\a") is "C:\\", Dir("a") is ".".
std::string Dir(std::string_view path);

// The last name of a path (after the last "\"); for a root, the root itself.
std::string_view Base(std::string_view path);

// dir + "\" + name, without doubling the separator when dir already ends with one.
std::string Join(std::string_view dir, std::string_view name);

// The components of a path split at "\" only, empty ones included.
std::vector<std::string_view> Split(std::string_view path);

// This machine's form of a Windows-form path, and back.
std::string ToNative(std::string_view path);
std::string FromNative(std::string_view path);

}  // namespace hx::winpath
