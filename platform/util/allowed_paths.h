// util/allowed_paths.h: which paths and files the web interface may reach.
//
// The sync folder, the application root and the path-filter pattern are read through the
// plug-in API at each call, the shared roots through the root-list manager. No state.
#pragma once

#include <string>

namespace Nelvor::Util {

// The access test of every operation that reads a path from a request. Accepts the top level
// (empty), the virtual roots "usbdrives", "USBDRIVES" and "COMPUTERROOT" and the platform log;
// refuses any ".." piece and a path the path library cannot parse ("C:foo"); the path filter
// (with `applyPathFilter`) and the shared roots are tested on the path's normal form ("." and
// empty pieces dropped): while the roots are switched on, only paths under one of them are
// accepted (ASCII case ignored). "SYNCEDFILES" stands for the sync folder and is refused while there is none.
bool isAllowedPath(const std::string& path, bool unused, bool applyPathFilter);

// True when the pattern is not empty and matches anywhere in `text`, ignoring case (a pattern
// that does not compile raises the expression library's error).
bool pathFilterMatches(const std::string& pattern, const std::string& text);

// False for the platform's own data files: a name holding "ini.db", "profile.db", "profile.vr",
// "nelvor.db" or "rootlist.xml" in any letter case.
bool isAllowedFile(const std::string& name);

// "SYNCEDFILES" (or "SYNCEDFILES\") becomes the sync folder when there is one; any other path
// comes back with every "/" as "\".
std::string translatePath(const std::string& path);

}  // namespace Nelvor::Util
