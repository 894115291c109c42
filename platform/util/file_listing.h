// util/file_listing.h: the XML listings through which the web interface browses the disks.
//
// Paths are Windows-form texts (backslashes; on POSIX "\tmp\x" is the folder /tmp/x); the disk
// is reached through their native form. The documents are written as text with no white space
// between elements. File names and paths are data: every "&" in them is escaped, so a listed
// name reads back as it stands on disk; other texts take the common XML escaping.
//
// The shared roots and their switch come from the root-list manager; the sync folder and the
// path-filter pattern from the plug-in API. The functions keep no state; a walk holds the whole
// folder in memory, ordered, before it cuts the page. An unusable path-filter or search pattern
// raises the expression library's error to the caller.
#pragma once

#include <string>

namespace Nelvor::Util {

// An `entries` document for the folder (or the top level "", "COMPUTERROOT", "SYNCEDFILES"):
// folders first, then files, each in ASCII-case-insensitive name order; `start` entries skipped
// and at most `limit` written (-1 for all, which also leaves out `total`). `filter` is "audio",
// "pictures", "video", "directory" or "usbdrives"; `search` a pattern the names must match.
// "<entries></entries>" for a missing or refused folder; "" for "USBDRIVES".
std::string getFileListXML(const std::string& path, int start, int limit, const std::string& filter,
                           const std::string& search, int showHidden, int isShareable,
                           int canUpload, int noRoots, bool forwardSlashes);

// The number of entries of the folder's listing and the index of the entry named `name` in it
// (-1 when absent); hidden entries are never counted.
std::string getFileListPosXML(const std::string& path, const std::string& filter,
                              const std::string& name);

// A `directories` document of the folder's visible sub-folders, for folder pickers.
std::string getDirectoryListXML(const std::string& path);

// One `entry` element for a favourite: read from the disk (empty when it is gone) or, without
// `fromDisk`, a placeholder; empty when `filter` ("audio", "pictures") rejects its extension.
std::string getFileEntryXML(const std::string& path, int favoriteListId, int favoriteId, int order,
                            const std::string& filter, bool fromDisk, bool forwardSlashes);

}  // namespace Nelvor::Util
