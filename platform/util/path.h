// util/path.h: the path helpers: Windows-form path texts turned native, split, extended and
// converted, and the special folders.
//
// Stored data and messages keep paths in the Windows form (backslashes, drive letters, UNC
// names); only the code that touches the file system converts them, through `nativePath`.
// Every function is stateless and may run on any thread.
#pragma once

#include <optional>
#include <string>

namespace hx::os {
class SystemInfo;
}  // namespace hx::os

namespace Nelvor::Util {

// "dir\sub\file" -> "dir/sub/file"; "C:\dir" -> "/c/dir" (a drive becomes a top folder of its
// lower-case letter); "\\host\share\p" -> "//host/share/p". A path already in native form
// comes back unchanged. On Windows every path comes back unchanged.
std::string nativePath(const std::string& windowsPath);
// The folder under which nativePath puts the drive folders ("/" unless set): with "/tmp/t",
// "C:\x" becomes "/tmp/t/c/x". Tests set it to run Windows-form paths in a scratch folder; an
// empty text restores "/". Safe on any thread.
void setDriveRoot(const std::string& folder);

// Joins two Windows-form parts with one backslash.
std::string joinWindowsPath(const std::string& base, const std::string& leaf);

// Cuts the path at every "/" and "\" (empty pieces kept): the last piece goes to `last`, each
// earlier piece followed by one "\" is appended to `folder`, which is not cleared first. An
// empty path changes nothing. "C:/Users/u1/Music" gives "Music" and "C:\Users\u1\".
void splitFolder(const std::string& path, std::string& last, std::string& folder);

// The current path of the special folder with that CSIDL number (0 desktop, 5 documents, 13
// music, 14 videos) in the Windows form, without a trailing separator; empty when the system
// cannot give it.
std::string getSpecialFolderPath(int csidl);

// The folder that holds the user's music folder, with a trailing "\"; empty when the process
// runs as a service.
std::string getUserPath();

// The folder of the running program's file, in the Windows form without a trailing separator
// (empty when the system cannot give it).
std::string getCurrentExePath();
// Makes the running program's folder the working folder (a failure is not reported) and returns
// it, so that relative names are looked for beside the program.
std::string setWorkingDirectoryToExePath();

// The system information the helpers ask; tests install a fake, null restores the system's.
hx::os::SystemInfo& systemInfo();
void setSystemInfo(hx::os::SystemInfo* info);

// With `forwardSlashes` every "\" becomes "/"; without it the path comes back unchanged.
std::string convertPathToCanonical(const std::string& path, bool forwardSlashes);
// Every "/" becomes "\".
std::string convertPathToNative(const std::string& path);
// The path in the path library's normal Windows form: backslashes, "." and empty pieces dropped
// (so "C:\a\.\b" and "C:\a\\b" both give "C:\a\b"), a trailing separator kept, ".." left to
// the caller; nothing when the library cannot parse it (a drive without a separator after it, as
// "C:foo", or a drive that is no letter, as "1:\x").
std::optional<std::string> normalPathForm(const std::string& path);
// Every "\" becomes "/".
std::string convertPathToNonNative(const std::string& path);
// Every separator of either kind becomes two backslashes (a path inside an escaped string).
std::string convertPathToWindows(const std::string& path);

// Removes every trailing "/" and "\", writes the other separators as "\" and appends exactly
// one "\"; an empty path gives an empty result. "C:\data", "C:\data\\" and "C:/data/" all give
// "C:\data\"; "/" gives "\".
void addEndingSeparator(const std::string& path, std::string& result);
// Appends one "/" to a URL that does not end in one; an empty URL gives an empty result.
void addSeparatorToURL(const std::string& url, std::string& result);

// The text after the last "." of the last component; empty when there is none or the path ends
// in a separator.
std::string getExtension(const std::string& path);

// Whether an archive entry's name stays below the folder it is extracted into: not empty, not
// absolute, no drive letter or other colon, no ".." piece between separators of either kind (a
// backslash counts as a separator on every system).
bool isContainedEntryName(const std::string& name);

// A copy without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string trim(const std::string& text);

}  // namespace Nelvor::Util
