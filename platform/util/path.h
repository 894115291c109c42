// util/path.h: turns the system's Windows-form path texts into native paths.
//
// Stored data and messages keep paths in the Windows form (backslashes, drive letters, UNC
// names); only the code that touches the file system converts them, through this one helper.
#pragma once

#include <string>

namespace Nelvor::Util {

// "dir\sub\file" -> "dir/sub/file"; "C:\dir" -> "/c/dir" (a drive becomes a top folder of its
// lower-case letter); "\\host\share\p" -> "//host/share/p". A path already in native form
// comes back unchanged.
std::string nativePath(const std::string& windowsPath);

// Joins two Windows-form parts with one backslash.
std::string joinWindowsPath(const std::string& base, const std::string& leaf);

}  // namespace Nelvor::Util
